// The header records and the base behaviour of the abstract reader and writer.
#include <gtest/gtest.h>

#include <complex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "io/imgfiles.h"
#include "io/outputfile.h"
#include "tests/support/tempdir.h"

namespace {

using ozr::DescriptionMap;
using ozr::ImageFileHeader;
using ozr::ImageHeader;
using ozr::ImageReader;
using ozr::ImageWriter;
using ozr::Vector3d;
using VoxelVOI = ozr::VOI<ozr::T_pair<int, unsigned long> >;

// These checks run at compile time, so a base class that became copyable would stop the build.
// ImageFileHeader, by contrast, is copyable, as the copy test below shows.
static_assert(!std::is_copy_constructible<ImageReader>::value, "readers are not copied");
static_assert(!std::is_copy_assignable<ImageReader>::value, "readers are not assigned");
static_assert(!std::is_copy_constructible<ImageWriter>::value, "writers are not copied");
static_assert(!std::is_copy_assignable<ImageWriter>::value, "writers are not assigned");
// Tests below delete a StubReader and a StubWriter through base pointers, which is undefined
// behaviour unless the base destructor is virtual.
static_assert(std::has_virtual_destructor<ImageReader>::value, "deleted through the base");
static_assert(std::has_virtual_destructor<ImageWriter>::value, "deleted through the base");

// The least a back-end must provide; counts the calls that reach it.
class StubReader : public ImageReader {
 public:
  StubReader() = default;
  // The reader keeps the caller's pointer to the box, as a later test checks by address, so the
  // box has to stay alive while the reader may use it.
  StubReader(const char* name, const VoxelVOI* voi) : ImageReader(name, voi) {}
  using ImageReader::LoadImageData;
  void LoadImageInfo() override { ++calls; }
  // Declaring these five overloads would hide the base's other LoadImageData overloads from calls
  // on a StubReader; the using-declaration keeps them visible.
  void LoadImageData(unsigned char*) override { ++calls; }
  void LoadImageData(bool*) override { ++calls; }
  void LoadImageData(ozr::RGB_generic<unsigned char>*) override { ++calls; }
  void LoadImageData(unsigned short*) override { ++calls; }
  void LoadImageData(ozr::RGB_generic<unsigned short>*) override { ++calls; }
  // Counts header loads and voxel loads alike, so zero after a call shows that the call ended in a
  // base method.
  int calls = 0;
};

// The counterpart for writers. SaveImageInfo is not overridden, so a call to it runs the base
// version and leaves the count alone.
class StubWriter : public ImageWriter {
 public:
  explicit StubWriter(const char* name, const VoxelVOI* voi = nullptr) : ImageWriter(name, voi) {}
  using ImageWriter::SaveImageData;
  void SaveImageData(const unsigned char*) override { ++calls; }
  void SaveImageData(const bool*) override { ++calls; }
  void SaveImageData(const ozr::RGB_generic<unsigned char>*) override { ++calls; }
  void SaveImageData(const unsigned short*) override { ++calls; }
  void SaveImageData(const ozr::RGB_generic<unsigned short>*) override { ++calls; }
  int calls = 0;
};

// The state that a named reader, an unnamed reader and a new writer must share. Size starts at 1
// on each axis rather than 0, and a null resolution stands for none given.
void ExpectFreshHeader(const ImageFileHeader& h, const std::string& name) {
  EXPECT_EQ(h.name, name);
  EXPECT_TRUE(h.size == Vector3d<size_t>(1, 1, 1));
  EXPECT_EQ(h.voxel_type, ozr::UNKNOWN);
  EXPECT_TRUE(h.compression);
  EXPECT_TRUE(h.top_down);
  EXPECT_TRUE(h.left_right);
  EXPECT_EQ(h.bits_per_pixel, 0);
  EXPECT_FALSE(h.inverted);
  EXPECT_TRUE(h.offset == Vector3d<float>(0, 0, 0));
  EXPECT_EQ(h.resolution, nullptr);
  EXPECT_TRUE(h.description.empty());
}

// ---------------------------------------------------------------------------
// Header records

TEST(ImageFileHeaderTest, ConstructorTakesItsArgumentsAndDefaultsTheRest) {
  // The three sizes differ so that swapped axes would fail the comparison.
  ImageFileHeader h("a.tif", Vector3d<size_t>(4, 5, 6), ozr::GRAY16, false, false, true);
  EXPECT_EQ(h.name, "a.tif");
  EXPECT_TRUE(h.size == Vector3d<size_t>(4, 5, 6));
  EXPECT_EQ(h.voxel_type, ozr::GRAY16);
  EXPECT_FALSE(h.compression);
  EXPECT_FALSE(h.top_down);
  EXPECT_TRUE(h.left_right);
  EXPECT_EQ(h.bits_per_pixel, 0);
  EXPECT_FALSE(h.inverted);
  EXPECT_TRUE(h.offset == Vector3d<float>(0, 0, 0));
  EXPECT_EQ(h.resolution, nullptr);
  EXPECT_TRUE(h.description.empty());
}

// A null name has to end in std::logic_error, the exception libstdc++ also throws when a
// std::string is built from a null pointer.
TEST(ImageFileHeaderTest, NullNameIsRefused) {
  EXPECT_THROW(ImageFileHeader(nullptr, Vector3d<size_t>(1, 1, 1), ozr::UNKNOWN, true, true, true),
               std::logic_error);
}

// The header owns its resolution vector: copies must not share it, or the
// second destructor would free it again.
TEST(ImageFileHeaderTest, CopiesOwnTheirResolution) {
  ImageFileHeader a("a", Vector3d<size_t>(1, 1, 1), ozr::GRAY8, true, true, true);
  // The header takes over this allocation and frees it in its destructor, so the test has no
  // delete of its own.
  a.resolution = new Vector3d<float>(1, 2, 3);
  a.description["k"] = "v";

  ImageFileHeader b(a);
  ASSERT_NE(b.resolution, nullptr);
  // Different address, equal value: the copy is deep. The write through b below then has to leave
  // a's x at 1.
  EXPECT_NE(b.resolution, a.resolution);
  EXPECT_TRUE(*b.resolution == Vector3d<float>(1, 2, 3));
  EXPECT_EQ(b.description.at("k"), "v");
  b.resolution->x = 9;
  EXPECT_EQ(a.resolution->x, 1);

  // The target starts with a vector of its own, so the assignment has to deal with an old
  // allocation as well as copy a new one.
  ImageFileHeader c("c", Vector3d<size_t>(2, 2, 2), ozr::RGB, false, false, false);
  c.resolution = new Vector3d<float>(7, 7, 7);
  c = a;  // replaces c's vector without leaking it
  EXPECT_EQ(c.name, "a");
  ASSERT_NE(c.resolution, nullptr);
  EXPECT_NE(c.resolution, a.resolution);
  EXPECT_TRUE(*c.resolution == Vector3d<float>(1, 2, 3));

  // At this point c holds (1, 2, 3). Assigning a header without a resolution must reset it to null
  // and not leave the former vector behind.
  ImageFileHeader none("n", Vector3d<size_t>(1, 1, 1), ozr::GRAY8, true, true, true);
  c = none;
  EXPECT_EQ(c.resolution, nullptr);

  // Assigning through a reference keeps compilers from warning about a plain a = a. An assignment
  // that freed its vector before copying from the source would read freed memory here.
  ImageFileHeader& self = a;
  a = self;
  ASSERT_NE(a.resolution, nullptr);
  EXPECT_TRUE(*a.resolution == Vector3d<float>(1, 2, 3));
}

// One zero component is enough to make the resolution undefined: (2, 0, 4) yields (10, 10, 10),
// the same as no vector at all. A negative component still counts as defined, so (-1, 1, 1) comes
// back unchanged.
TEST(ImageHeaderTest, ResolutionIsDefinedOnlyByANonZeroVector) {
  const struct {
    bool has_resolution;
    Vector3d<float> given;
    bool defined;
    Vector3d<float> expected;
  } cases[] = {
      {false, Vector3d<float>(2, 3, 4), false, Vector3d<float>(10, 10, 10)},
      {true, Vector3d<float>(2, 3, 4), true, Vector3d<float>(2, 3, 4)},
      {true, Vector3d<float>(2, 0, 4), false, Vector3d<float>(10, 10, 10)},
      {true, Vector3d<float>(-1, 1, 1), true, Vector3d<float>(-1, 1, 1)},
  };
  for (const auto& c : cases) {
    // A row without a resolution passes a null pointer, so the (2, 3, 4) in the first row must
    // have no effect.
    ImageHeader h(Vector3d<size_t>(7, 8, 9), ozr::RGB16, Vector3d<float>(0.5f, -1, 2),
                  c.has_resolution ? &c.given : nullptr);
    EXPECT_TRUE(h.size == Vector3d<size_t>(7, 8, 9));
    EXPECT_EQ(h.voxel_type, ozr::RGB16);
    EXPECT_TRUE(h.offset == Vector3d<float>(0.5f, -1, 2));
    EXPECT_EQ(h.resolution.IsDefined(), c.defined);
    // GetRes may be called on an undefined resolution too. Its (10, 10, 10) looks like a real
    // value, so IsDefined is what tells the two apart.
    EXPECT_TRUE(h.resolution.GetRes() == c.expected);
  }
}

// ---------------------------------------------------------------------------
// Reader base

TEST(ImageReaderBase, NewReaderHasDefaultHeaderUntilItLoadsOne) {
  VoxelVOI box(1, 2, 3, 4, 5, 6);
  StubReader r("cells.ics", &box);
  ExpectFreshHeader(r.header, "cells.ics");
  EXPECT_EQ(r.channel, -1);
  EXPECT_EQ(r.voi, &box);

  // Reading through a const base reference also proves at compile time that the getters are const
  // members of the base.
  const ImageReader& base = r;
  EXPECT_TRUE(base.GetDim() == Vector3d<size_t>(1, 1, 1));
  EXPECT_EQ(base.GetVoxelType(), ozr::UNKNOWN);
  EXPECT_TRUE(base.GetOffset() == Vector3d<float>(0, 0, 0));
  EXPECT_EQ(base.GetResolution(), nullptr);
  EXPECT_TRUE(base.GetDescription().empty());

  StubReader unnamed;
  ExpectFreshHeader(unnamed.header, "");
  EXPECT_EQ(unnamed.channel, -1);
  EXPECT_EQ(unnamed.voi, nullptr);
}

TEST(ImageReaderBase, AccessorsReportTheHeader) {
  StubReader r("x.tif", nullptr);
  r.header.size = Vector3d<size_t>(3, 4, 5);
  r.header.voxel_type = ozr::FLOAT;
  r.header.offset = Vector3d<float>(1.5f, 2, -3);
  r.header.resolution = new Vector3d<float>(2, 2, 0.5f);
  r.header.description["Software"] = "x";

  const ImageReader& base = r;
  EXPECT_TRUE(base.GetDim() == Vector3d<size_t>(3, 4, 5));
  EXPECT_EQ(base.GetVoxelType(), ozr::FLOAT);
  EXPECT_TRUE(base.GetOffset() == Vector3d<float>(1.5f, 2, -3));
  // The getter hands out the header's own pointer, not a copy. The caller must not delete it, and
  // it ends with the header's vector.
  EXPECT_EQ(base.GetResolution(), r.header.resolution);
  // Comparing addresses shows that the description is returned by reference, so later changes to
  // the header are seen through it.
  EXPECT_EQ(&base.GetDescription(), &r.header.description);
}

TEST(ImageReaderBase, GetFileNamesReplacesTheListByTheOneName) {
  StubReader r("dir/vol.tif", nullptr);
  // Three stale names make appending visible: the list must shrink to one entry, and a second call
  // must not grow it to two.
  std::vector<std::string> names = {"old1", "old2", "old3"};
  ImageReader& base = r;
  EXPECT_EQ(base.GetFileNames(names), 1u);
  EXPECT_EQ(names, std::vector<std::string>{"dir/vol.tif"});
  EXPECT_EQ(base.GetFileNames(names), 1u);
  EXPECT_EQ(names, std::vector<std::string>{"dir/vol.tif"});
}

TEST(ImageReaderBase, ChannelIsStoredAndNoChannelsAreReported) {
  StubReader r("x.ics", nullptr);
  ImageReader& base = r;
  EXPECT_EQ(base.GetNumChannels(), 0);
  // Channel 2 is stored although the base reports 0 channels, so the base does no range check.
  base.ChooseChannel(2);
  EXPECT_EQ(r.channel, 2);
  base.ChooseChannel(-1);  // the second call of a read may undo the first
  EXPECT_EQ(r.channel, -1);
  EXPECT_EQ(base.GetNumChannels(), 0);
  EXPECT_EQ(r.calls, 0);
}

// Destroying through the base pointer must release the resolution once
// (the sanitizer build catches a leak or a double free here).
TEST(ImageReaderBase, DestroyingThroughTheBaseReleasesTheResolution) {
  ImageReader* r = new StubReader("x.tif", nullptr);
  r->header.resolution = new Vector3d<float>(1, 1, 1);
  delete r;
  // A reader that never got a resolution must also be destroyed without trouble, with the pointer
  // still null.
  ImageReader* plain = new StubReader("y.tif", nullptr);
  delete plain;
}

// ---------------------------------------------------------------------------
// The optional overloads: the base versions do nothing at all.

template <typename T>
class OptionalVoxelOverloads : public ::testing::Test {};

using OptionalTypes =
    ::testing::Types<float, double, int, unsigned long, Vector3d<float>, Vector3d<double>,
                     std::complex<float>, std::complex<double> >;
// Each test below runs once for each listed type. The stubs override no overload for these types,
// so the calls fall through to the base versions.
TYPED_TEST_SUITE(OptionalVoxelOverloads, OptionalTypes);

TYPED_TEST(OptionalVoxelOverloads, ReaderLeavesTheArrayUntouched) {
  StubReader r("x.tif", nullptr);
  r.header.size = Vector3d<size_t>(2, 2, 1);
  // A nonzero fill shows up a base version that cleared the array. For the complex types the value
  // is 7 + 0i.
  const TypeParam sentinel = TypeParam(7);
  std::vector<TypeParam> buffer(4, sentinel);
  ImageReader& base = r;
  base.LoadImageData(buffer.data());
  for (const TypeParam& v : buffer) EXPECT_TRUE(v == sentinel);
  // Zero also rules out the base passing the call on to one of the overloads that the stub
  // overrides.
  EXPECT_EQ(r.calls, 0);
}

TYPED_TEST(OptionalVoxelOverloads, WriterAcceptsTheDataAndWritesNothing) {
  StubWriter w("x.tif");
  w.SetDim(2, 2, 1);
  const std::vector<TypeParam> buffer(4, TypeParam(7));
  ImageWriter& base = w;
  base.SaveImageInfo();
  base.SaveImageData(buffer.data());
  EXPECT_EQ(w.calls, 0);
}

// ---------------------------------------------------------------------------
// Writer base

TEST(ImageWriterBase, NewWriterHasDefaultHeader) {
  VoxelVOI box(0, 0, 0, 1, 1, 1);
  StubWriter w("out.tif", &box);
  ExpectFreshHeader(w.header, "out.tif");
  EXPECT_EQ(w.voi, &box);
  // Like the header record, a writer refuses a null name while it is being constructed.
  EXPECT_THROW(StubWriter(nullptr), std::logic_error);
}

TEST(ImageWriterBase, SettersFillTheHeader) {
  StubWriter w("out.tif");
  w.SetDim(3, 4, 5);
  EXPECT_TRUE(w.header.size == Vector3d<size_t>(3, 4, 5));
  w.SetDim(Vector3d<size_t>(6, 7, 8));
  EXPECT_TRUE(w.header.size == Vector3d<size_t>(6, 7, 8));
  w.SetVoxelType(ozr::RGB16);
  EXPECT_EQ(w.header.voxel_type, ozr::RGB16);
  // False comes first because a new header starts with compression on; setting true first would
  // prove nothing.
  w.SetCompression(false);
  EXPECT_FALSE(w.header.compression);
  w.SetCompression(true);
  EXPECT_TRUE(w.header.compression);
  // 0.25 is exact in binary floating point, so comparing with == is reliable here.
  w.SetOffset(Vector3d<float>(0.25f, -1, 3));
  EXPECT_TRUE(w.header.offset == Vector3d<float>(0.25f, -1, 3));
  EXPECT_EQ(w.header.resolution, nullptr);  // none until asked for
}

TEST(ImageWriterBase, SetResolutionAllocatesOnceAndOverwrites) {
  StubWriter w("out.tif");
  w.SetResolution(Vector3d<float>(1, 2, 3));
  // Keeps the address to compare after the second call. Overwriting in place means a pointer taken
  // from the header stays valid across SetResolution.
  const Vector3d<float>* first = w.header.resolution;
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(*first == Vector3d<float>(1, 2, 3));
  w.SetResolution(Vector3d<float>(4, 5, 6));
  EXPECT_EQ(w.header.resolution, first);
  EXPECT_TRUE(*w.header.resolution == Vector3d<float>(4, 5, 6));
}

TEST(ImageWriterBase, SetDescriptionReplacesTheMap) {
  StubWriter w("out.tif");
  w.header.description["old"] = "gone";
  DescriptionMap d = {{"Software", "vizoza"}, {"URL", "u"}};
  w.SetDescription(d);
  EXPECT_EQ(w.header.description, d);
  d["later"] = "x";  // a copy, not a reference
  EXPECT_EQ(w.header.description.count("later"), 0u);

  // The argument is the header's own map. A setter that cleared the map before reading a reference
  // to it would lose both entries.
  w.SetDescription(w.header.description);
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the commas inside the braces.
  EXPECT_EQ(w.header.description, (DescriptionMap{{"Software", "vizoza"}, {"URL", "u"}}));
  w.SetDescription(DescriptionMap());
  EXPECT_TRUE(w.header.description.empty());
}

TEST(ImageWriterBase, DestroyingThroughTheBaseReleasesTheResolution) {
  ImageWriter* with = new StubWriter("a.tif");
  // The second call reuses the first vector, so the destructor has one allocation to free.
  with->SetResolution(Vector3d<float>(1, 1, 1));
  with->SetResolution(Vector3d<float>(2, 2, 2));
  delete with;
  ImageWriter* without = new StubWriter("b.tif");
  delete without;
}

// A writer that writes one file through its set, the way the back-ends do.
class OneFileWriter : public StubWriter {
 public:
  explicit OneFileWriter(const std::string& name) : StubWriter(name.c_str()) {}
  using StubWriter::SaveImageData;
  // Add returns the temporary path to write to, and CommitOutputs then puts the file under its
  // final name, unless the set is shared. The voxels are ignored, since the test is about where
  // the file ends up.
  void SaveImageData(const unsigned char*) override {
    ozr_test::WriteFileBytes(Outputs().Add(header.name), "new");
    CommitOutputs();
  }
};

// A writer commits its own set as its last step; with a shared set it
// leaves the commit to the owner of the set.
TEST(ImageWriterBase, OwnOutputsCommitAndSharedOnesWait) {
  ozr_test::TempDir dir;
  const std::string own = dir.file("own.tif"), shared = dir.file("shared.tif");
  const unsigned char voxel = 0;
  {
    OneFileWriter w(own);
    w.SaveImageData(&voxel);
  }
  EXPECT_EQ("new", ozr_test::ReadFileBytes(own));
  std::shared_ptr<ozr::OutputFiles> set = std::make_shared<ozr::OutputFiles>();
  {
    OneFileWriter w(shared);
    // This has to precede the save, because the save is what adds the file to a set and asks for
    // the commit.
    w.ShareOutputs(set);
    w.SaveImageData(&voxel);
  }
  // The writer is already destroyed here, yet its file is still pending: the set held by the test
  // keeps it until Commit.
  EXPECT_FALSE(ozr_test::FileExists(shared));
  set->Commit();
  EXPECT_EQ("new", ozr_test::ReadFileBytes(shared));
}

// The one region test: inside on every axis, an empty span at the end
// included, a negative offset or a sum past the end (however large) never.
TEST(RegionInside, TableOfSpansAndRegions) {
  // An empty span may start at the end (4, 0, 4) but not past it (5, 0, 4). In the row with ~0ul,
  // adding 2 wraps round to 1, which a plain sum test against 4 would accept. In the last row the
  // sum is 2^32, which becomes 0 in 32 bits.
  const struct {
    long offset;
    unsigned long size;
    size_t extent;
    bool inside;
  } spans[] = {{0, 4, 4, true},           {1, 3, 4, true},          {3, 1, 4, true},
               {4, 0, 4, true},           {0, 0, 0, true},          {4, 1, 4, false},
               {1, 4, 4, false},          {-1, 1, 4, false},        {0, 5, 4, false},
               {5, 0, 4, false},          {2, ~0ul, 4, false},      {2147483647L, 2147483649ul, 4, false}};
  for (const auto& c : spans)
    EXPECT_EQ(c.inside, ozr::SpanInside(c.offset, c.size, c.extent)) << c.offset << " " << c.size << " " << c.extent;
  const Vector3d<size_t> dim(4, 3, 2);
  EXPECT_TRUE(ozr::RegionInside(VoxelVOI(0, 0, 0, 4, 3, 2), dim));
  // The last voxel of the volume: 3+1, 2+1 and 1+1 just reach the extents 4, 3 and 2.
  EXPECT_TRUE(ozr::RegionInside(VoxelVOI(3, 2, 1, 1, 1, 1), dim));
  // x and y fit exactly, but z spans 1+2 = 3 against an extent of 2; one axis outside is enough to
  // refuse the region. The next two cases do the same for y and x.
  EXPECT_FALSE(ozr::RegionInside(VoxelVOI(0, 0, 1, 4, 3, 2), dim));
  EXPECT_FALSE(ozr::RegionInside(VoxelVOI(0, -1, 0, 4, 1, 1), dim));
  EXPECT_FALSE(ozr::RegionInside(VoxelVOI(0, 0, 0, 5, 1, 1), dim));
}

}  // namespace
