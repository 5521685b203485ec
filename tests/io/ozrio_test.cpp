// The reader and writer factory, ReadImageType and ReadImageHeader.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/basic.h"
#include "io/imgICS.h"
#include "io/imgTIFF.h"
#include "io/ozrio.h"
#include "tests/support/exceptions.h"
#include "tests/support/ics_fixtures.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"

namespace {

using ozr::ReaderHandle;
using ozr::Vector3d;
using ozr::WriterHandle;
using ozr_test::IcsFixture;
using ozr_test::ThrownMessage;
using ozr_test::TempDir;
using ozr_test::TiffPage;

// Compared as a whole string, so a change to the library's wording has to be made here as well.
const std::string kRegexMissing =
    "rorodoz: Support for regular expressions is missing. Enable WITH_REGEX flag and recompile the ozrlibs.";

// Open descriptors of this process: a reader or writer left behind on a
// failure path keeps its file open.
size_t OpenDescriptors() {
  // The count takes in the "." and ".." entries and the descriptor that opendir itself holds.
  // Those extras are the same on each call, so two counts can be compared with each other, but a
  // single count is not the exact number of open files.
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    // Without this the helper would leak a descriptor per call and upset the before and after
    // comparisons it exists for.
    closedir(d);
  }
  return n;
}

// Counts the entries of a folder, subfolders included, leaving out "." and "..". A folder that
// cannot be opened counts as 0, the same as an empty one.
size_t FilesIn(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    closedir(d);
  }
  return n;
}

// Size and layout come from the TiffPage defaults. Tests that check particular dimensions fill in
// a page of their own instead.
void WriteGray8Tiff(const std::string& path, size_t pages = 1) {
  ozr_test::WriteTiff(path, ozr_test::Pages(TiffPage(), pages));
}

// The order and bit count may be left out; the fixture then receives an empty order and 0 bits.
IcsFixture Ics(Ics_DataType type, std::vector<size_t> dims, std::vector<std::string> order = {},
               size_t bits = 0) {
  IcsFixture f;
  f.data_type = type;
  f.dims = std::move(dims);
  f.order = std::move(order);
  f.significant_bits = bits;
  return f;
}

// ---------------------------------------------------------------------------
// Readers

enum ReaderKind { kTIFFReader, kICSReader, kFailure };

// File name and content are separate columns so that a row can pair genuine TIFF data with a name
// the factory does not recognise. That is how the table shows that content plays no part in the
// choice.
struct ReaderCase {
  const char* file;     // created in a fresh folder
  const char* content;  // "tiff", "ics" or "junk"
  ReaderKind kind;
  // Rows that expect a reader leave this empty, and the test does not look at it for them.
  const char* message;  // for kFailure
};

class FactoryReaderTable : public ::testing::TestWithParam<ReaderCase> {};

// Creates the file first, because the factory checks for access before it looks at the extension.
// The row then expects either an exact message or a reader of a particular class.
TEST_P(FactoryReaderTable, ExtensionChoosesTheBackEnd) {
  const ReaderCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file(c.file);
  const std::string content = c.content;
  if (content == "tiff")
    WriteGray8Tiff(path);
  else if (content == "ics")
    ozr_test::WriteIcs(path, Ics(Ics_uint8, {4, 3}));
  else
    ozr_test::WriteFileBytes(path, "not an image");

  if (c.kind == kFailure) {
    // The handle inside the lambda takes ownership, so a reader that is created against
    // expectation is still released. ThrownMessage returns a std::string, which makes this a
    // comparison of text and not of pointers.
    EXPECT_EQ(c.message, ThrownMessage([&] { ReaderHandle r(ozr::CreateReader(path.c_str())); }));
    return;
  }
  ReaderHandle reader(ozr::CreateReader(path.c_str(), nullptr, false));
  // Must stop the test on null, since the name check at the end dereferences the reader.
  ASSERT_NE(nullptr, reader);
  if (c.kind == kTIFFReader) {
    // The cast only looks at the object; the handle keeps ownership.
    EXPECT_NE(nullptr, dynamic_cast<ozr::TIFFReader*>(reader.get()));
  } else {
    EXPECT_NE(nullptr, dynamic_cast<ozr::ICSReader*>(reader.get()));
  }
  EXPECT_EQ(path, reader->header.name);
}

// Means that the extension matched no format. A format that is recognised but not built in gives a
// message with the name of its build flag instead.
const char* const kUnknownReader = "OZR::ImageReader: unknown image file format.";

// The extension match takes ".tif" and ".TIF" but not the mixed ".Tif", and ".tiff" is refused
// even though the file holds valid TIFF data. For formats that are not built in, junk content is
// enough, because the refusal comes before the content matters.
INSTANTIATE_TEST_SUITE_P(
    Formats, FactoryReaderTable,
    ::testing::Values(
        ReaderCase{"a.tif", "tiff", kTIFFReader, ""}, ReaderCase{"a.TIF", "tiff", kTIFFReader, ""},
        ReaderCase{"a.ics", "ics", kICSReader, ""}, ReaderCase{"a.ICS", "ics", kICSReader, ""},
        ReaderCase{"a.Tif", "tiff", kFailure, kUnknownReader},
        ReaderCase{"a.tiff", "tiff", kFailure, kUnknownReader},
        ReaderCase{"noextension", "tiff", kFailure, kUnknownReader},
        ReaderCase{"a.xyz", "junk", kFailure, kUnknownReader},
        ReaderCase{"a.tga", "junk", kFailure, "OZR::ImageReader: recompile 'ozrlib' with flag WITH_TARGA"},
        ReaderCase{"a.jpg", "junk", kFailure, "OZR::ImageReader: recompile 'ozrlib' with flag WITH_JPEG"},
        ReaderCase{"a.png", "junk", kFailure, "OZR::ImageReader: recompile 'ozrlib' with flag WITH_PNG"},
        ReaderCase{"a.mha", "junk", kFailure, "OZR::ImageReader: recompile 'ozrlib' with flag WITH_METAIO"},
        ReaderCase{"a.mhd", "junk", kFailure, "OZR::ImageReader: recompile 'ozrlib' with flag WITH_METAIO"},
        ReaderCase{"a.h5", "junk", kFailure, "OZR::ImageReader: recompile 'ozrlib' with flag WITH_HDF5"},
        ReaderCase{"a.dcm", "junk", kFailure, "OZR::ImageReader: recompile 'ozrlib' with flag WITH_DCM"}));

// The access check precedes the choice of format: "gone.png" is reported as not found and not as
// lacking WITH_PNG, and "gone.xyz" is not called an unknown format.
TEST(FactoryReader, MissingFileIsNotFoundWhateverItsExtension) {
  TempDir dir;
  for (const char* file : {"gone.tif", "gone.ics", "gone.png", "gone.xyz", "gone.ozr", "gone"}) {
    const std::string path = dir.file(file);
    EXPECT_EQ("OZR::ImageReader: file '" + path + "' not found or cannot be read.",
              ThrownMessage([&] { ReaderHandle r(ozr::CreateReader(path.c_str())); }))
        << file;
  }
}

TEST(FactoryReader, UnreadableFileIsReportedLikeAMissingOne) {
  // Permission bits do not stop root, so with mode 0 the file would still open and the expected
  // message would not come.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const std::string path = dir.file("locked.tif");
  WriteGray8Tiff(path);
  // Takes away every permission on the file itself. The folder stays writable, which is what
  // deleting the file later depends on.
  ASSERT_EQ(0, chmod(path.c_str(), 0));
  EXPECT_EQ("OZR::ImageReader: file '" + path + "' not found or cannot be read.",
            ThrownMessage([&] { ReaderHandle r(ozr::CreateReader(path.c_str())); }));
}

// The third argument of CreateReader marks the name as a mask. A missing and an existing file must
// give the same message, which shows that the flag is judged before the file is looked at.
TEST(FactoryReader, MaskFlagFailsBeforeTheAccessCheck) {
  TempDir dir;
  const std::string missing = dir.file("gone.tif");
  const std::string present = dir.file("here.tif");
  WriteGray8Tiff(present);
  for (const std::string& path : {missing, present})
    EXPECT_EQ(kRegexMissing,
              ThrownMessage([&] { ReaderHandle r(ozr::CreateReader(path.c_str(), nullptr, true)); }));
}

TEST(FactoryReader, BackEndFailurePassesOnAndLeavesNothingOpen) {
  TempDir dir;
  const std::string path = dir.file("junk.tif");
  ozr_test::WriteFileBytes(path, "this is no TIFF file at all");
  // Counted after the fixture has written its file, so that only the factory call lies between the
  // two counts.
  const size_t before = OpenDescriptors();
  const std::string message =
      ThrownMessage([&] { ReaderHandle r(ozr::CreateReader(path.c_str())); });
  // The wording belongs to the TIFF back end and is not pinned down. It is enough that something
  // was thrown and that it is not the factory's own complaint about an unknown format.
  EXPECT_NE(ozr_test::kNothingThrown, message);
  EXPECT_EQ(std::string::npos, message.find("OZR::ImageReader: unknown")) << message;
  EXPECT_EQ(before, OpenDescriptors());
}

TEST(FactoryReader, ReaderBorrowsTheVolumeOfInterest) {
  TempDir dir;
  const std::string path = dir.file("a.tif");
  WriteGray8Tiff(path);
  // Declared before the reader and therefore destroyed after it. The reader stores this very
  // pointer and makes no copy, so a caller has to keep the region alive as long as the reader.
  const ozr::VOI<ozr::T_pair<int, unsigned long> > voi(1, 1, 0, 2, 2, 1);
  ReaderHandle reader(ozr::CreateReader(path.c_str(), &voi));
  EXPECT_EQ(&voi, reader->voi);
}

// There is nothing to assert: the test passes if both calls return.
TEST(FactoryDestroy, NullPointersAreAccepted) {
  ozr::DestroyReader(nullptr);
  ozr::DestroyWriter(nullptr);
}

// ---------------------------------------------------------------------------
// Writers

enum WriterKind { kTIFFWriter, kICSWriterV1, kICSWriterV2, kWriterFailure };

struct WriterCase {
  const char* file;
  ozr::FileFormat format;
  // Used twice: as the depth given to the factory, where it can decide the kind of writer, and as
  // the number of slices written and counted afterwards.
  size_t slices;
  WriterKind kind;
  const char* message;  // for kWriterFailure
};

class FactoryWriterTable : public ::testing::TestWithParam<WriterCase> {};

const char* const kUnknownWriter = "OZR::ImageWriter: unknown image file format.";

// Writes a 2 x 2 x slices GRAY8 image through the writer.
void WriteSmall(ozr::ImageWriter& w, size_t slices) {
  // Size and voxel type have to be set before SaveImageInfo, and the voxels follow after it.
  w.SetDim(2, 2, slices);
  w.SetVoxelType(ozr::GRAY8);
  w.SaveImageInfo();
  // One byte per voxel, 2 * 2 = 4 per slice: ten slices make a buffer of 40 bytes.
  const std::vector<unsigned char> v(4 * slices, 7);
  w.SaveImageData(v.data());
}

// Refused rows check the message and that the folder stayed empty. The others write a small image
// through the writer and reopen the file, so the class and the resulting file format are both
// confirmed.
TEST_P(FactoryWriterTable, FormatOrExtensionChoosesTheBackEnd) {
  const WriterCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file(c.file);
  const Vector3d<size_t> size(2, 2, c.slices);

  if (c.kind == kWriterFailure) {
    EXPECT_EQ(c.message,
              ThrownMessage([&] { WriterHandle w(ozr::CreateWriter(path.c_str(), c.format, size)); }));
    EXPECT_EQ(0u, FilesIn(dir.path())) << "a refused writer must create nothing";
    return;
  }
  WriterHandle writer(ozr::CreateWriter(path.c_str(), c.format, size, nullptr));
  ASSERT_NE(nullptr, writer);
  EXPECT_EQ(path, writer->header.name);
  if (c.kind == kTIFFWriter) {
    ASSERT_NE(nullptr, dynamic_cast<ozr::TIFFWriter*>(writer.get()));
    WriteSmall(*writer, c.slices);
    // Destroys the writer before the file is opened for reading, so that whatever it finishes on
    // destruction is on disk by then.
    writer.reset();
    ozr_test::TiffFile tif(path, "r");
    // Each slice is stored as a TIFF directory of its own, so the directory count must equal the
    // slice count.
    EXPECT_EQ(c.slices, static_cast<size_t>(TIFFNumberOfDirectories(tif)));
    return;
  }
  ASSERT_NE(nullptr, dynamic_cast<ozr::ICSWriter*>(writer.get()));
  WriteSmall(*writer, c.slices);
  writer.reset();
  const ozr_test::IcsContents f = ozr_test::ReadIcs(path);
  EXPECT_EQ(c.kind == kICSWriterV1 ? 1 : 2, f.version);
  // ICS version 1 keeps the voxels in a separate .ids file, while version 2 has them in the .ics
  // file. Cutting four characters turns "a.ics" into "a" and then "a.ids". The equality works both
  // ways: a version 2 file must not have the companion.
  EXPECT_EQ(c.kind == kICSWriterV1, ozr_test::FileExists(path.substr(0, path.size() - 4) + ".ids"));
}

// With IMG_UNKNOWN the extension decides; with another format it is ignored, so "a.ics" with
// IMG_TIFF yields a TIFF file. The value 42 is refused in spite of the .tif name, so there is no
// falling back to the extension. The JPEG, Targa and PNG rows use one slice, because several
// slices in such a format give a sequence writer and no error at this point.
INSTANTIATE_TEST_SUITE_P(
    Formats, FactoryWriterTable,
    ::testing::Values(
        // TIFF stores three dimensions: ten slices are one TIFF writer.
        WriterCase{"a.tif", ozr::IMG_UNKNOWN, 10, kTIFFWriter, ""},
        WriterCase{"a.TIF", ozr::IMG_UNKNOWN, 1, kTIFFWriter, ""},
        WriterCase{"no_extension", ozr::IMG_TIFF, 1, kTIFFWriter, ""},
        WriterCase{"a.ics", ozr::IMG_TIFF, 2, kTIFFWriter, ""},
        WriterCase{"a.ics", ozr::IMG_UNKNOWN, 2, kICSWriterV2, ""},
        WriterCase{"a.ics", ozr::IMG_ICS, 1, kICSWriterV2, ""},
        WriterCase{"a.ics", ozr::IMG_ICS_V1, 2, kICSWriterV1, ""},
        WriterCase{"a.Tif", ozr::IMG_UNKNOWN, 1, kWriterFailure, kUnknownWriter},
        WriterCase{"no_extension", ozr::IMG_UNKNOWN, 1, kWriterFailure, kUnknownWriter},
        WriterCase{"a.tif", static_cast<ozr::FileFormat>(42), 1, kWriterFailure, kUnknownWriter},
        WriterCase{"a.jpg", ozr::IMG_UNKNOWN, 1, kWriterFailure,
                   "OZR::ImageWriter: recompile 'ozrlib' with flag WITH_JPEG"},
        WriterCase{"a.tga", ozr::IMG_UNKNOWN, 1, kWriterFailure,
                   "OZR::ImageWriter: recompile 'ozrlib' with flag WITH_TARGA"},
        WriterCase{"a.png", ozr::IMG_UNKNOWN, 1, kWriterFailure,
                   "OZR::ImageWriter: recompile 'ozrlib' with flag WITH_PNG"},
        WriterCase{"a.mhd", ozr::IMG_UNKNOWN, 3, kWriterFailure,
                   "OZR::ImageWriter: recompile 'ozrlib' with flag WITH_METAIO"},
        WriterCase{"a.h5", ozr::IMG_UNKNOWN, 3, kWriterFailure,
                   "OZR::ImageWriter: recompile 'ozrlib' with flag WITH_HDF5"},
        WriterCase{"a.dcm", ozr::IMG_UNKNOWN, 3, kWriterFailure,
                   "OZR::ImageWriter: recompile 'ozrlib' with flag WITH_DCM"},
        // An explicit format wins over the extension.
        WriterCase{"a.tif", ozr::IMG_PNG, 1, kWriterFailure,
                   "OZR::ImageWriter: recompile 'ozrlib' with flag WITH_PNG"}));

// A null name raises an InternalException even when the format is given and no extension is needed
// to find the back end.
TEST(FactoryWriter, NullNameIsMisuse) {
  EXPECT_THROW(ozr::CreateWriter(nullptr, ozr::IMG_TIFF, Vector3d<size_t>(1, 1, 1)), ozr::InternalException);
  EXPECT_THROW(ozr::CreateWriter(nullptr, ozr::IMG_UNKNOWN, Vector3d<size_t>(1, 1, 1)), ozr::InternalException);
}

TEST(FactoryWriter, BackEndFailurePassesOn) {
  TempDir dir;
  // The subfolder is never created, so the file cannot be created either.
  const std::string path = dir.file("no_such_folder/a.tif");
  const size_t before = OpenDescriptors();
  const std::string message = ThrownMessage(
      [&] {
        // The handle lives inside the lambda, so the exception destroys the writer on its way out.
        // The descriptor count that follows therefore also covers the writer's clean-up.
        WriterHandle w(ozr::CreateWriter(path.c_str(), ozr::IMG_UNKNOWN, Vector3d<size_t>(2, 2, 1)));
        // Writers open nothing before the volume is accepted.
        w->SetDim(2, 2, 1);
        w->SetVoxelType(ozr::GRAY8);
        w->SaveImageInfo();
      });
  EXPECT_NE(ozr_test::kNothingThrown, message);
  EXPECT_EQ(std::string::npos, message.find("OZR::ImageWriter: unknown")) << message;
  EXPECT_EQ(before, OpenDescriptors());
}

// ---------------------------------------------------------------------------
// ReadImageType and ReadImageHeader

struct TypeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and consist of
  // letters, digits and underscores.
  const char* name;
  const char* file;
  TiffPage page;        // for .tif files
  IcsFixture ics;       // for .ics files
  ozr::ImgVoxelType expected;
};

// Changes the sample layout only; width and height keep the fixture's defaults. The sample format
// is written out even for plain unsigned data.
TiffPage Layout(uint16_t bits, uint16_t samples, uint16_t photometric, uint16_t format = SAMPLEFORMAT_UINT) {
  TiffPage p;
  p.bits = bits;
  p.samples = samples;
  p.photometric = photometric;
  p.sample_format = format;
  return p;
}

class ReadImageTypeTable : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ReadImageTypeTable, TypeComesFromTheHeaderAndTheReaderIsReleased) {
  const TypeCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.file(c.file);
  // Only the lower-case ending "tif" selects the TIFF fixture; other names are written as ICS.
  if (path.substr(path.size() - 3) == "tif")
    ozr_test::WriteTiff(path, {c.page});
  else
    ozr_test::WriteIcs(path, c.ics);
  const size_t before = OpenDescriptors();
  // The format argument is not used: the extension decides.
  EXPECT_EQ(c.expected, ozr::ReadImageType(path.c_str(), ozr::IMG_PNG));
  // ReadImageType returns a plain value, so the caller has no reader to release. An equal count
  // shows that the one used inside has closed its file.
  EXPECT_EQ(before, OpenDescriptors());
}

// In the ics_rgb row the third dimension is labelled "RGB", so its three planes are read as colour
// channels and not as three slices. A signed 32-bit ICS file gives UNKNOWN and does not throw,
// unlike signed samples in a TIFF file.
INSTANTIATE_TEST_SUITE_P(
    Types, ReadImageTypeTable,
    ::testing::Values(
        TypeCase{"tiff_binary", "b.tif", Layout(1, 1, PHOTOMETRIC_MINISBLACK), {}, ozr::BINARY},
        TypeCase{"tiff_gray8", "g.tif", Layout(8, 1, PHOTOMETRIC_MINISBLACK), {}, ozr::GRAY8},
        TypeCase{"tiff_gray16", "g.tif", Layout(16, 1, PHOTOMETRIC_MINISBLACK), {}, ozr::GRAY16},
        TypeCase{"tiff_rgb", "c.tif", Layout(8, 3, PHOTOMETRIC_RGB), {}, ozr::RGB},
        TypeCase{"tiff_rgb16", "c.tif", Layout(16, 3, PHOTOMETRIC_RGB), {}, ozr::RGB16},
        TypeCase{"tiff_float", "f.tif", Layout(32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP), {}, ozr::FLOAT},
        TypeCase{"ics_double", "d.ics", {}, Ics(Ics_real64, {3, 2}), ozr::DOUBLE},
        TypeCase{"ics_rgb", "c.ics", {}, Ics(Ics_uint8, {3, 2, 3}, {"", "", "RGB"}), ozr::RGB},
        TypeCase{"ics_sint32", "i.ics", {}, Ics(Ics_sint32, {3, 2}), ozr::UNKNOWN}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

TEST(ReadImageTypeFailure, ReaderFailurePassesOnAndTheReaderIsReleased) {
  TempDir dir;
  const std::string path = dir.file("int.tif");
  // Signed integer samples: the TIFF reader cannot describe them.
  ozr_test::WriteTiff(path, {Layout(16, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_INT)});
  const size_t before = OpenDescriptors();
  EXPECT_NE(ozr_test::kNothingThrown, ThrownMessage([&] { ozr::ReadImageType(path.c_str()); }));
  EXPECT_NE(ozr_test::kNothingThrown, ThrownMessage([&] { ozr::ReadImageHeader(path.c_str()); }));
  // One count covers both calls, so a reader left open by either of them shows up.
  EXPECT_EQ(before, OpenDescriptors());
}

TEST(ReadImageTypeFailure, MissingFileIsNotFound) {
  TempDir dir;
  const std::string path = dir.file("gone.ics");
  const std::string expected = "OZR::ImageReader: file '" + path + "' not found or cannot be read.";
  EXPECT_EQ(expected, ThrownMessage([&] { ozr::ReadImageType(path.c_str()); }));
  EXPECT_EQ(expected, ThrownMessage([&] { ozr::ReadImageHeader(path.c_str()); }));
}

TEST(ReadImageHeaderTest, SizeTypeOffsetAndResolutionOfTheFile) {
  TempDir dir;
  const std::string path = dir.file("h.tif");
  // The three resolutions and the three positions all differ, so an exchange of axes would be
  // noticed.
  TiffPage p = Layout(16, 1, PHOTOMETRIC_MINISBLACK);
  p.width = 5;
  p.height = 4;
  p.res_unit = RESUNIT_CENTIMETER;
  p.xres = 20000.0f;  // 2 pixels per micron
  p.yres = 40000.0f;
  p.zres = 5000.0f;
  p.xpos = 1.5f;
  p.ypos = 2.5f;
  p.zpos = 3.5f;
  // Three copies of the page give the file its depth of 3.
  ozr_test::WriteTiff(path, ozr_test::Pages(p, 3));

  const ozr::ImageHeader h = ozr::ReadImageHeader(path.c_str(), ozr::IMG_UNKNOWN);
  EXPECT_EQ(Vector3d<size_t>(5, 4, 3), h.size);
  EXPECT_EQ(ozr::GRAY16, h.voxel_type);
  // Positions come back as stored; the resolution unit changes the resolution values but not
  // these.
  EXPECT_EQ(Vector3d<float>(1.5f, 2.5f, 3.5f), h.offset);
  ASSERT_TRUE(h.resolution.IsDefined());
  // A centimetre has 10000 microns, so the stored values are divided by 10000: 20000 gives 2,
  // 40000 gives 4 and 5000 gives 0.5 pixels per micron.
  EXPECT_FLOAT_EQ(2.0f, h.resolution.GetX());
  EXPECT_FLOAT_EQ(4.0f, h.resolution.GetY());
  EXPECT_FLOAT_EQ(0.5f, h.resolution.GetZ());
}

TEST(ReadImageHeaderTest, FileWithoutResolutionGivesAnUndefinedOne) {
  TempDir dir;
  const std::string path = dir.file("h.ics");
  ozr_test::WriteIcs(path, Ics(Ics_uint16, {3, 2, 2}));
  const ozr::ImageHeader h = ozr::ReadImageHeader(path.c_str());
  EXPECT_EQ(Vector3d<size_t>(3, 2, 2), h.size);
  EXPECT_EQ(ozr::GRAY16, h.voxel_type);
  EXPECT_FALSE(h.resolution.IsDefined());
  // GetRes returns 10 for each axis even when nothing was set. Code that must tell a real
  // resolution from this default has to ask IsDefined.
  EXPECT_EQ(Vector3d<float>(10.0f, 10.0f, 10.0f), h.resolution.GetRes());
}

}  // namespace
