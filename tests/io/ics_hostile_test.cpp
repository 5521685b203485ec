// Headers and data sources that would crash, hang or mislead libics are
// refused with an IOException before libics sees them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "io/imgICS.h"
#include "tests/support/exceptions.h"
#include "tests/support/ics_fixtures.h"
#include "tests/support/tempdir.h"

namespace {

using ozr::ICSReader;
using ozr_test::TempDir;

using ozr_test::ThrownMessage;

// As an array this has a thirteenth byte, the closing NUL, but the conversions to std::string used
// here stop before it, so files and comparisons hold twelve bytes.
const char kData[] = "abcdefghijkl";  // 4 x 3 bytes

// A version 2 header of an 8-bit 4 x 3 image with its data after "end".
std::string Header(const std::string& extra, const std::string& sizes = "8\t4\t3") {
  // `sizes` starts with the bits per sample, which count as a parameter: "8\t4\t3" is 8 bits, x =
  // 4, y = 3. `extra` goes in after the valid lines and before "end", so a keyword it repeats,
  // such as byte_order, comes second in the header.
  return "\t\nics_version\t2.0\nfilename\th\nlayout\tparameters\t3\nlayout\torder\tbits\tx\ty\n"
         "layout\tsizes\t" +
         sizes +
         "\nlayout\tsignificant_bits\t8\nrepresentation\tformat\tinteger\n"
         "representation\tsign\tunsigned\nrepresentation\tcompression\tuncompressed\n"
         "representation\tbyte_order\t1\n" +
         extra + "end\t\n" + kData;
}

struct HostileCase {
  const char* what;
  // The whole contents of the file, image data included, not only the header text.
  std::string header;
};

// GoogleTest finds this by argument type and prints the case's name when it fails; without it, it
// would dump the bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

class IcsHostileHeader : public ::testing::TestWithParam<HostileCase> {};

// Only the constructor runs here, so the refusal has to come from it and not from a later
// LoadImageInfo(). Finding the prefix at position 0 means the message starts with it, which a
// message from elsewhere that merely contains it would not satisfy.
TEST_P(IcsHostileHeader, RefusedBeforeLibicsParsesIt) {
  TempDir dir;
  ozr_test::WriteFileBytes(dir.file("h.ics"), GetParam().header);
  EXPECT_EQ(0u, ThrownMessage([&] { ICSReader r(dir.file("h.ics").c_str(), nullptr); }).find("ICSReader: "));
}

// "history\t" is 8 characters, so `tail` begins exactly `length` characters into the line. With
// 1023 it opens the second piece of 1023; with 1028 five filler letters come before it in that
// piece. `length` must be at least 8, or the unsigned subtraction wraps.
std::string History(size_t length, const std::string& tail) {
  return "history\t" + std::string(length - 8, 'a') + tail + "\n";
}

// The cases probe limits from just outside: index 32 and 33 channels are refused here, while the
// controls below read index 31 and 32 channels. In "sizes_wrap_to_zero" 4294967296 squared is
// 2^64, which is 0 in 64 bits, so a plain product would look like an empty image. Strings with a
// NUL inside carry their length, 28, because a conversion from a bare literal would end at the
// NUL. The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, IcsHostileHeader,
    ::testing::Values(
        HostileCase{"sensitivity_index", Header("sensor\ts_params\tDetectorSensitivity[100000]\t1.0\n")},
        HostileCase{"first_of_two_indices", Header("sensor\ts_params\tDetectorOffset[100000][X]\t1.0\n")},
        HostileCase{"negative_index", Header("sensor\ts_params\tDetectorSensitivity[-1]\t1.0\n")},
        HostileCase{"index_one_past", Header("sensor\ts_params\tDetectorSensitivity[32]\t1.0\n")},
        HostileCase{"state_index", Header("sensor\ts_states\tDetectorSensitivity[100000]\treported\n")},
        HostileCase{"params_alone", Header("sensor\ts_params\n")},
        HostileCase{"params_blank", Header("sensor\ts_params\t\t\n")},
        HostileCase{"states_alone", Header("sensor\ts_states\n")},
        HostileCase{"upper_case", Header("SENSOR\tS_PARAMS\n")},
        HostileCase{"channels_large", Header("sensor\ts_params\tChannels\t10000\n")},
        HostileCase{"channels_read_as_atoi", Header("SENSOR\tS_PARAMS\tCHANNELS\t 5000x\n")},
        HostileCase{"channels_one_past", Header("sensor\ts_params\tChannels\t33\n")},
        HostileCase{"nul_after_params", Header(std::string("sensor\ts_params\0\tLambdaEm\t1\n", 28))},
        HostileCase{"nul_before_name", Header(std::string("sensor\ts_params\t\0LambdaEm\t1\n", 28))},
        HostileCase{"byte_order_large", Header("representation\tbyte_order\t100000\n")},
        HostileCase{"byte_order_zero", Header("representation\tbyte_order\t0\n")},
        HostileCase{"byte_order_negative", Header("representation\tbyte_order\t-5\n")},
        HostileCase{"sizes_wrap_to_zero", Header("", "8\t4294967296\t4294967296")},
        HostileCase{"size_negative", Header("", "8\t-4\t3")},
        HostileCase{"size_zero", Header("", "8\t0\t3")},
        HostileCase{"size_not_a_number", Header("", "8\t4x\t3")},
        HostileCase{"too_many_parameters", Header("layout\tparameters\t30\n")},
        // libics reads pieces of 1023 bytes: the tail of this line is a line of its own.
        HostileCase{"split_line", Header(History(1023, "sensor\ts_params\n"))},
        HostileCase{"source_name_too_long", Header("source\tfile\t" + std::string(600, 's') + "\n")}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.what); });

// Well-formed variants of the same keywords pass the screen and read.
TEST(IcsHostileHeaderControls, PlausibleHeadersAreRead) {
  TempDir dir;
  // Each entry stays close to a refused one, so a screen that turns too strict fails here. The
  // entries that repeat "layout\tsizes" give the same 8, 4 and 3 again, so the expected image
  // never changes.
  const std::string headers[] = {
      Header(""),
      Header("sensor\ts_params\tLambdaEm\t500.0\n"),
      Header("sensor\ts_params\tDetectorOffset[0][X]\t0.0\n"),
      Header("sensor\ts_params\tDetectorSensitivity[31]\t1.0\n"),
      Header("sensor\ts_params\tChannels\t32\n"),
      Header("sensor\ts_params\tChannels\t2.0\n"),
      Header("representation\tbyte_order\t1\n"),
      // The tail of a long line that does not start a piece stays inside it.
      Header(History(1028, "sensor\ts_params\n")),
      // Line ends of another platform and padded numbers.
      Header("layout\tsizes\t8\t4\t3\r\n"),
      Header("layout\tsizes\t8\t+4\t3 \n"),
  };
  // The same file is rewritten for each header; the reader of one round is destroyed before the
  // next round writes.
  for (const std::string& h : headers) {
    ozr_test::WriteFileBytes(dir.file("ok.ics"), h);
    ICSReader r(dir.file("ok.ics").c_str(), nullptr);
    r.LoadImageInfo();
    // An assertion that ends the test, because the buffer below has room for one byte per voxel
    // only: 4 x 3 = 12.
    ASSERT_EQ(ozr::GRAY8, r.GetVoxelType());
    std::vector<unsigned char> v(12);
    r.LoadImageData(v.data());
    EXPECT_EQ(std::string(kData), std::string(v.begin(), v.end()));
  }
}

// Opening a FIFO for reading normally blocks until something opens it for writing, and nothing
// does here, so a reader that simply opened it would hang the test instead of failing it.
TEST(IcsHostileSource, HeaderThatIsNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(0, ::mkfifo(dir.file("fifo.ics").c_str(), 0600));
  EXPECT_EQ(0u, ThrownMessage([&] { ICSReader r(dir.file("fifo.ics").c_str(), nullptr); }).find("ICSReader: "));
}

// A version 2 header naming its data file, written by hand.
std::string SourceHeader(const std::string& source) {
  // There is no "end" line and no data in this header: the samples are in the file `source` names,
  // from offset 0. The string goes in as given, so a relative name stays relative.
  return "\t\nics_version\t2.0\nfilename\th\nsource\tfile\t" + source +
         "\nsource\toffset\t0\nlayout\tparameters\t3\nlayout\torder\tbits\tx\ty\n"
         "layout\tsizes\t8\t4\t3\nrepresentation\tformat\tinteger\nrepresentation\tsign\tunsigned\n"
         "representation\tcompression\tuncompressed\n";
}

TEST(IcsHostileSource, DataThatIsNoRegularFile) {
  TempDir dir;
  ASSERT_EQ(0, ::mkfifo(dir.file("data.fifo").c_str(), 0600));
  ozr_test::WriteFileBytes(dir.file("f.ics"), SourceHeader(dir.file("data.fifo")));
  // Constructing the reader stands outside the lambda and must succeed: the header itself is a
  // regular, well-formed file. The data source is refused only by LoadImageInfo().
  ICSReader fifo(dir.file("f.ics").c_str(), nullptr);
  EXPECT_EQ(0u, ThrownMessage([&] { fifo.LoadImageInfo(); }).find("ICSReader: "));

  // The source here is the temporary folder itself.
  ozr_test::WriteFileBytes(dir.file("d.ics"), SourceHeader(dir.path()));
  ICSReader folder(dir.file("d.ics").c_str(), nullptr);
  EXPECT_EQ(0u, ThrownMessage([&] { folder.LoadImageInfo(); }).find("ICSReader: "));
  // Refused once, the source is not read afterwards either.
  std::vector<unsigned char> buf(12, 0xAB);
  // The buffer is filled with 0xAB beforehand so that even a partial write by the refused load
  // would show in the comparison that follows.
  EXPECT_THROW(folder.LoadImageData(buf.data()), ozr::InternalException);
  EXPECT_EQ(std::vector<unsigned char>(12, 0xAB), buf);
}

TEST(IcsHostileSource, DataShorterThanTheLayoutOrMissing) {
  TempDir dir;
  ozr_test::WriteFileBytes(dir.file("raw.bin"), "abcdefghijk");  // one byte short
  ozr_test::WriteFileBytes(dir.file("s.ics"), SourceHeader(dir.file("raw.bin")));
  ICSReader shorter(dir.file("s.ics").c_str(), nullptr);
  EXPECT_EQ(0u, ThrownMessage([&] { shorter.LoadImageInfo(); }).find("ICSReader: "));

  // The header s.ics is unchanged; only its data file grows from 11 to 12 bytes. That it now loads
  // shows the refusal above was about the length and nothing else in the header.
  ozr_test::WriteFileBytes(dir.file("raw.bin"), kData);
  ICSReader exact(dir.file("s.ics").c_str(), nullptr);
  exact.LoadImageInfo();

  // Far more data than a tiny compressed file can hold.
  ozr_test::WriteFileBytes(dir.file("z.ics"),
                           "\t\nics_version\t2.0\nfilename\tz\nlayout\tparameters\t3\nlayout\torder\tbits\tx\ty\n"
                           "layout\tsizes\t8\t100000\t100000\nrepresentation\tformat\tinteger\n"
                           "representation\tsign\tunsigned\nrepresentation\tcompression\tgzip\nend\t\nxxxx");
  // The layout asks for 100000 x 100000 = 10^10 bytes, while four bytes follow "end". The refusal
  // must come from LoadImageInfo(), before a caller would allocate a buffer of that size.
  ICSReader huge(dir.file("z.ics").c_str(), nullptr);
  EXPECT_EQ(0u, ThrownMessage([&] { huge.LoadImageInfo(); }).find("ICSReader: "));

  ozr_test::IcsFixture v1;
  v1.dims = {4, 3};
  v1.version = 1;
  ozr_test::WriteIcs(dir.file("v1.ics"), v1);
  // Removing the data file leaves a valid version 1 header with neither ".ids" nor ".ids.gz"
  // beside it.
  ASSERT_EQ(0, ::unlink(dir.file("v1.ids").c_str()));
  ICSReader missing(dir.file("v1.ics").c_str(), nullptr);
  EXPECT_EQ(0u, ThrownMessage([&] { missing.LoadImageInfo(); }).find("ICSReader: "));

  // The compressed fallback is bounded as gzip data, however small the
  // header's layout would make plain data.
  ozr_test::WriteFileBytes(dir.file("w.ics"),
                           "\t\nics_version\t1.0\nfilename\tw\nlayout\tparameters\t3\nlayout\torder\tbits\tx\ty\n"
                           "layout\tsizes\t8\t100000\t100000\nrepresentation\tformat\tinteger\n"
                           "representation\tsign\tunsigned\nrepresentation\tcompression\tuncompressed\nend\t\n");
  ozr_test::WriteFileBytes(dir.file("w.ids.gz"), ozr_test::GzipMember(std::string(1000, 'x')));
  // No w.ids exists, so the compressed file is the one used, and the full message is compared to
  // show that it is named. Deflate expands data by at most about 1032 times, so 10^10 bytes would
  // need roughly 9.7 million compressed bytes, far more than a member made from 1000 equal
  // letters.
  ICSReader huge_fallback(dir.file("w.ics").c_str(), nullptr);
  EXPECT_EQ("ICSReader: the data file '" + dir.file("w.ids.gz") + "' is too short for the image.",
            ThrownMessage([&] { huge_fallback.LoadImageInfo(); }));
}

// The working folder for one test: libics opens a relative data file name
// from there.
class InFolder {
 public:
  // With a null buffer getcwd allocates the result itself, so it must be released with free. The
  // null check matters because building a std::string from a null pointer is undefined.
  explicit InFolder(const std::string& path) {
    char* here = ::getcwd(nullptr, 0);
    if (here != nullptr) before_ = here;
    std::free(here);
    EXPECT_EQ(0, ::chdir(path.c_str())) << path;
  }
  // The working folder belongs to the whole process, so it has to be put back for the tests that
  // run afterwards. The tests declare this object after their TempDir; it is therefore destroyed
  // first, and the process has left the folder before the TempDir goes.
  ~InFolder() { EXPECT_EQ(0, ::chdir(before_.c_str())); }
  // A copy would change the folder back a second time, at the end of its own life.
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::string before_;
};

struct SourcePlace {
  const char* what;
  std::string source;  // as the header names it, relative to the header's folder "in"
  // Judged by where the name leads once links and ".." are followed, not by how it is spelled; it
  // selects which half of the test runs.
  bool inside;
};

void PrintTo(const SourcePlace& c, std::ostream* os) { *os << c.what; }

class IcsSourceFolder : public ::testing::TestWithParam<SourcePlace> {};

// dir/in holds the header, its data, a subfolder and links; dir/outside.raw
// lies one folder up.
TEST_P(IcsSourceFolder, DataMustLieInTheHeadersFolderOrBelow) {
  TempDir dir;
  ASSERT_EQ(0, ::mkdir(dir.file("in").c_str(), 0755));
  ASSERT_EQ(0, ::mkdir(dir.file("in/sub").c_str(), 0755));
  // All three files hold the same twelve bytes, the right length for the layout, so outside.raw
  // can be refused only for its place.
  for (const char* raw : {"outside.raw", "in/data.raw", "in/sub/data.raw"})
    ozr_test::WriteFileBytes(dir.file(raw), kData);
  // A relative link target is resolved from the folder holding the link, so "../outside.raw" means
  // dir/outside.raw. In the same way "up" leads to dir itself: "up/in/data.raw" leaves the folder
  // and returns, while "up/outside.raw" stays out.
  ASSERT_EQ(0, ::symlink("../outside.raw", dir.file("in/link_out.raw").c_str()));
  ASSERT_EQ(0, ::symlink("sub/data.raw", dir.file("in/link_in.raw").c_str()));
  ASSERT_EQ(0, ::symlink("..", dir.file("in/up").c_str()));
  std::string source = GetParam().source;
  // The table is built before any temporary folder exists, so absolute names carry the mark
  // "$DIR", 4 characters long, which is replaced here. Sources without it are used as they are.
  const size_t at = source.find("$DIR");
  if (at != std::string::npos) source.replace(at, 4, dir.path());
  ozr_test::WriteFileBytes(dir.file("in/h.ics"), SourceHeader(source));
  const InFolder here(dir.file("in"));
  // The same header is opened once by a bare name, which has no folder part and so depends on the
  // working folder, and once by its absolute path. Both must give the same verdict.
  for (const std::string& header : {std::string("h.ics"), dir.file("in/h.ics")}) {
    ICSReader r(header.c_str(), nullptr);
    if (GetParam().inside) {
      r.LoadImageInfo();
      std::vector<unsigned char> v(12);
      r.LoadImageData(v.data());
      EXPECT_EQ(std::string(kData), std::string(v.begin(), v.end())) << header;
    } else {
      // The message quotes the source as the header spells it, not the path it resolves to, and
      // the header by the name given to the reader.
      EXPECT_EQ("ICSReader: the data file '" + source + "' lies outside the folder of '" + header + "'.",
                ThrownMessage([&] { r.LoadImageInfo(); }));
    }
  }
}

// "down_then_out" goes into sub, back to in, then up to dir, so its leading folder name does not
// make it inside. "link_leading_out" has no ".." at all and is still refused. The header's folder
// named as the source counts as outside too.
INSTANTIATE_TEST_SUITE_P(
    Table, IcsSourceFolder,
    ::testing::Values(SourcePlace{"beside", "data.raw", true}, SourcePlace{"below", "sub/data.raw", true},
                      SourcePlace{"down_and_back", "./sub/../data.raw", true},
                      SourcePlace{"link_inside", "link_in.raw", true},
                      SourcePlace{"absolute_inside", "$DIR/in/data.raw", true},
                      SourcePlace{"up_and_back_in", "up/in/data.raw", true},
                      SourcePlace{"parent", "../outside.raw", false},
                      SourcePlace{"down_then_out", "sub/../../outside.raw", false},
                      SourcePlace{"absolute_outside", "$DIR/outside.raw", false},
                      SourcePlace{"system_file", "/etc/passwd", false},
                      SourcePlace{"link_leading_out", "link_out.raw", false},
                      SourcePlace{"folder_link_out", "up/outside.raw", false},
                      SourcePlace{"the_folder_itself", "$DIR/in", false}),
    [](const ::testing::TestParamInfo<SourcePlace>& info) { return std::string(info.param.what); });

// What our writer makes reads back by any name of it: both versions, plain
// and gzip, relative and absolute, through a linked folder.
TEST(IcsSourceFolder, OwnFilesReadByAnyName) {
  TempDir dir;
  ASSERT_EQ(0, ::mkdir(dir.file("sub").c_str(), 0755));
  ASSERT_EQ(0, ::symlink("sub", dir.file("link").c_str()));
  const InFolder here(dir.path());
  std::vector<unsigned short> v(6 * 5 * 4);
  // The largest value is 119 * 97 = 11543, which fits 16 bits, so all 120 voxels differ and a
  // misplaced one is noticed.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<unsigned short>(i * 97);
  for (unsigned version : {1u, 2u})
    for (bool gzip : {false, true})
      for (const std::string& written : {std::string("a.ics"), std::string("sub/b.ics"), dir.file("c.ics"),
                                          std::string("link/d.ics")}) {
        {
          // The writer has a block of its own so that it is destroyed before a reader opens the
          // file. Extents, voxel type and compression are set before SaveImageInfo(), and the
          // voxels come last.
          ozr::ICSWriter w(written.c_str(), version);
          w.SetDim(ozr::Vector3d<size_t>(6, 5, 4));
          w.SetVoxelType(ozr::GRAY16);
          w.SetCompression(gzip);
          w.SaveImageInfo();
          w.SaveImageData(v.data());
        }
        std::vector<std::string> names = {written};
        // A relative name is tried in three forms: "a.ics", its absolute path and "./a.ics". An
        // absolute name is tried only as it is, since a prefix would make it a different path.
        if (written[0] != '/') names.insert(names.end(), {dir.file(written), "./" + written});
        for (const std::string& name : names) {
          std::vector<unsigned short> back(v.size());
          try {
            ICSReader r(name.c_str(), nullptr);
            r.LoadImageInfo();
            r.LoadImageData(back.data());
          } catch (const ozr::LibException& e) {
            ADD_FAILURE() << name << ": " << e.message;
          }
          EXPECT_EQ(v, back) << "version " << version << (gzip ? " gzip " : " ") << name;
        }
      }
}

TEST(IcsHostileNames, NamesLibicsWouldCutAreRefused) {
  TempDir dir;
  // The filler shrinks as the temporary path grows, which keeps the full name at a little over 600
  // characters wherever the folder lies. The folder's own path must be shorter than 600, or the
  // unsigned subtraction wraps.
  const std::string name = dir.file(std::string(600 - dir.path().size(), 'n') + ".ics");
  EXPECT_EQ(0u, ThrownMessage([&] { ICSReader r(name.c_str(), nullptr); }).find("ICSReader: "));
}

}  // namespace
