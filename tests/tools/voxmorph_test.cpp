// voxmorph run as a process: standard output, standard error line by line,
// exit status, and the files it writes, read back through libtiff and libics.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ics_fixtures.h"
#include "tests/support/tempdir.h"
#include "tests/support/tiff_fixtures.h"

namespace {

using ozr_test::IcsFixture;
using ozr_test::TempDir;
using ozr_test::TiffPage;

// What the command is invoked as: it appears in the banner and the usage.
const char* const kProgram = "voxmorph";

// One finished run of the command. Each stream is kept whole and as lines: the lines are easy to
// compare, and only the whole text shows whether the last line ended in a newline. A run that
// could not be started or waited for keeps status -1, which matches neither the 0 nor the 1 the
// tests expect.
struct ProcessResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
  std::vector<std::string> err_lines;
  std::vector<std::string> out_lines;
};

// Splits at newlines and drops them, so "a\nb\n" and "a\nb" both give {"a", "b"}, and empty text
// gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs voxmorph with the arguments, its two streams going to files of a
// folder of their own, so they are captured separately and completely.
ProcessResult RunVoxmorph(const std::vector<std::string>& args) {
  TempDir capture;
  const std::string out_path = capture.file("stdout"), err_path = capture.file("stderr");
  // The first word is what the child sees as argv[0]; the file that is executed comes from
  // VOXMORPH_PATH. All words must be in place before the next step takes pointers into them, since
  // a growing vector may move its strings.
  std::vector<std::string> words{kProgram};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);

  ProcessResult run;
  // Paths and argument array are built before the fork, so the child has only to open, redirect
  // and execute.
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    return run;
  }
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child leaves by _exit and not exit, which would flush its copy of the test program's
    // buffered output a second time. The codes 126 (no redirection) and 127 (no execution) come
    // back as the run's status and so fail the test's check.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    execv(VOXMORPH_PATH, argv.data());
    _exit(127);
  }
  int wstatus = 0;
  // The streams are read only after the child has ended; before that the files could still be
  // incomplete.
  if (waitpid(pid, &wstatus, 0) != pid) {
    ADD_FAILURE() << "waitpid failed";
    return run;
  }
  // A child killed by a signal has no exit status and is reported as -1, so a crash cannot pass
  // for an ordinary failure with status 1.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.out = ozr_test::ReadFileBytes(out_path);
  run.err = ozr_test::ReadFileBytes(err_path);
  run.out_lines = Lines(run.out);
  run.err_lines = Lines(run.err);
  return run;
}

// The exact usage text, four lines long; the usage test counts on that number and compares every
// character.
const std::string kUsage = std::string("Bad number of parameters\nUsage: ") + kProgram +
                           " input output\n"
                           "Program simply loads input image and saves it under a different name (and format).\n"
                           "example: " +
                           kProgram + " input.ozr output.ics\n";

// The banner: the program name first, then a line naming the command and
// one naming its maker; nothing else goes to standard output.
void ExpectBannerOnly(const ProcessResult& run) {
  // The count guards the indexing and the back() below. A failed ASSERT leaves only this helper,
  // and the calling test goes on with its own checks.
  ASSERT_EQ(3u, run.out_lines.size()) << run.out;
  EXPECT_EQ(kProgram, run.out_lines[0]);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with";
  // otherwise it returns npos.
  EXPECT_EQ(0u, run.out_lines[1].rfind("voxmorph ", 0)) << run.out_lines[1];
  EXPECT_EQ(0u, run.out_lines[2].rfind("Made by ", 0)) << run.out_lines[2];
  // Checked on the whole text because the split lines look the same with or without a final
  // newline.
  EXPECT_EQ('\n', run.out.back());
}

// Takes the banner from the run itself, so the usage test can compare the full output without
// spelling out the maker's line. With fewer than three lines it returns what there is.
std::string BannerOf(const ProcessResult& run) {
  std::string banner;
  for (size_t i = 0; i < 3 && i < run.out_lines.size(); ++i) banner += run.out_lines[i] + "\n";
  return banner;
}

// ---------------------------------------------------------------------------
// Voxel types and their files

enum Sample { kU8, kU16, kF32 };

// A voxel type as both file formats need it. `samples` is the number of channels: 3 makes an RGB
// page in a TIFF and adds a fourth dimension in an ICS file.
struct VoxelSpec {
  const char* name;  // as printed after "Voxel="
  Sample sample;
  uint16_t samples;
};

const VoxelSpec kGray8{"GRAY8", kU8, 1};
const VoxelSpec kGray16{"GRAY16", kU16, 1};
const VoxelSpec kRGB{"RGB", kU8, 3};
const VoxelSpec kRGB16{"RGB16", kU16, 3};
const VoxelSpec kFloat{"float", kF32, 1};

// Width and height differ, so an output with the two swapped is noticed. A whole volume has 3 * 2
// * 2 = 12 voxels, numbered 0 to 11.
const size_t kX = 3, kY = 2, kZ = 2;
// Offsets and resolutions differ per axis, so mixed-up axes show. All of them, and the reciprocals
// 0.5, 0.25 and 2 of the resolutions, are exact in binary, which lets the ICS check compare them
// as doubles. Keep that in mind when choosing other numbers.
const float kOffset[3] = {1.5f, 2.5f, 3.25f};
const float kRes[3] = {2.0f, 4.0f, 0.5f};  // pixels per micron

uint16_t Bits(Sample s) { return s == kU8 ? 8 : s == kU16 ? 16 : 32; }
Ics_DataType IcsType(Sample s) { return s == kU8 ? Ics_uint8 : s == kU16 ? Ics_uint16 : Ics_real32; }

// Distinct values per voxel i and channel c, exact in every sample type.
void Put(std::vector<uint8_t>& out, Sample s, size_t i, size_t c) {
  // The largest value in a 12-voxel RGB volume is 3 + 7 * 11 + 60 * 2 = 200, so nothing wraps at
  // 255. A larger volume or more channels would need smaller steps.
  if (s == kU8) {
    out.push_back(static_cast<uint8_t>(3 + 7 * i + 60 * c));
  } else if (s == kU16) {
    // Values start at 300, above what one byte holds, so a lost or swapped byte changes them. The
    // bytes are appended in the host's order.
    const uint16_t v = static_cast<uint16_t>(300 + 1000 * i + 7 * c);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), b, b + 2);
  } else {
    // For the single-channel float type the 12 values run from -2.25 to 3.25 in steps of 0.5;
    // negative and fractional ones would not survive a detour through unsigned integers.
    const float v = -2.25f + 0.5f * static_cast<float>(i) + static_cast<float>(c);
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), b, b + 4);
  }
}

// One TIFF page: channels interleaved per pixel.
std::vector<uint8_t> PageBytes(const VoxelSpec& t, size_t z) {
  // The voxel index runs on through the volume: page 0 holds voxels 0 to 5, page 1 holds 6 to 11,
  // so exchanged pages are noticed. An 8-bit RGB page 0 starts 3, 63, 123, then 10, 70, 130.
  std::vector<uint8_t> out;
  for (size_t i = z * kX * kY; i < (z + 1) * kX * kY; ++i)
    for (size_t c = 0; c < t.samples; ++c) Put(out, t.sample, i, c);
  return out;
}

// The whole ICS data: one plane per channel, red first.
std::vector<uint8_t> IcsBytes(const VoxelSpec& t) {
  // The same values as in the pages, but with the channel loop outside: 8-bit RGB gives 3, 10, ...
  // 80 for red, then 63, 70, ... for green. Converting between the formats therefore has to
  // reorder the bytes, and these two functions define both sides.
  std::vector<uint8_t> out;
  for (size_t c = 0; c < t.samples; ++c)
    for (size_t i = 0; i < kX * kY * kZ; ++i) Put(out, t.sample, i, c);
  return out;
}

// `slices` differs from kZ only in the failure cases; ExpectTiffOutput and ExpectIcsOutput expect
// kZ.
void WriteTiffInput(const std::string& path, const VoxelSpec& t, size_t slices = kZ) {
  std::vector<TiffPage> pages;
  for (size_t z = 0; z < slices; ++z) {
    TiffPage p;
    p.width = kX;
    p.height = kY;
    p.bits = Bits(t.sample);
    p.samples = t.samples;
    p.photometric = t.samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    p.sample_format = t.sample == kF32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT;
    p.res_unit = RESUNIT_CENTIMETER;
    // A centimeter has 10000 microns, so 2 pixels per micron become 20000 per centimeter; y and z
    // give 40000 and 5000.
    p.xres = 10000.0f * kRes[0];
    p.yres = 10000.0f * kRes[1];
    p.zres = 10000.0f * kRes[2];
    p.xpos = kOffset[0];
    p.ypos = kOffset[1];
    p.zpos = kOffset[2];
    p.data = PageBytes(t, z);
    pages.push_back(p);
  }
  ozr_test::WriteTiff(path, pages);
}

// Geometry and type without voxel data, which the caller adds. Two failure cases write it as it
// is, because there the voxel type alone decides the outcome.
IcsFixture IcsInput(Ics_DataType type, size_t samples) {
  IcsFixture f;
  f.data_type = type;
  f.dims = {kX, kY, kZ};
  if (samples == 3) {
    f.dims.push_back(3);
    f.order = {"", "", "", "RGB"};
  }
  // ICS stores the size of a voxel, not a resolution, hence the reciprocal: 2 pixels per micron
  // become 0.5 micrometers.
  for (int a = 0; a < 3; ++a) f.positions.push_back({a, kOffset[a], 1.0 / kRes[a], "micrometers"});
  return f;
}

void WriteIcsInput(const std::string& path, const VoxelSpec& t) {
  IcsFixture f = IcsInput(IcsType(t.sample), t.samples);
  f.data = IcsBytes(t);
  ozr_test::WriteIcs(path, f);
}

// Reads every page back and compares it with what WriteTiffInput would have written, whichever
// format the input had.
void ExpectTiffOutput(const std::string& path, const VoxelSpec& t) {
  ozr_test::TiffFile tif(path, "r");
  ASSERT_EQ(static_cast<int>(kZ), TIFFNumberOfDirectories(tif));
  for (size_t z = 0; z < kZ; ++z) {
    SCOPED_TRACE("page " + std::to_string(z));
    ASSERT_EQ(1, TIFFSetDirectory(tif, static_cast<uint16_t>(z)));
    EXPECT_EQ(uint32_t(kX), ozr_test::GetU32(tif, TIFFTAG_IMAGEWIDTH));
    EXPECT_EQ(uint32_t(kY), ozr_test::GetU32(tif, TIFFTAG_IMAGELENGTH));
    EXPECT_EQ(Bits(t.sample), ozr_test::GetU16(tif, TIFFTAG_BITSPERSAMPLE));
    EXPECT_EQ(t.samples, ozr_test::GetU16(tif, TIFFTAG_SAMPLESPERPIXEL));
    EXPECT_EQ(uint16_t(t.sample == kF32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT),
              ozr_test::GetU16(tif, TIFFTAG_SAMPLEFORMAT));
    EXPECT_EQ(PageBytes(t, z), ozr_test::ReadScanlines(tif));
    // An absent tag turns into -99 here, or 0 for the resolutions below, values that no expected
    // number equals, so it fails as a mismatch.
    EXPECT_FLOAT_EQ(kOffset[0], ozr_test::GetFloat(tif, TIFFTAG_XPOSITION).value_or(-99));
    EXPECT_FLOAT_EQ(kOffset[1], ozr_test::GetFloat(tif, TIFFTAG_YPOSITION).value_or(-99));
    // Baseline TIFF has no tag for a z position or z resolution; they are looked up under the
    // private numbers 65000 and 65001.
    EXPECT_FLOAT_EQ(kOffset[2], ozr_test::GetFloat(tif, 65000).value_or(-99));
    EXPECT_EQ(uint16_t(RESUNIT_CENTIMETER), ozr_test::GetU16(tif, TIFFTAG_RESOLUTIONUNIT));
    EXPECT_FLOAT_EQ(10000.0f * kRes[0], ozr_test::GetFloat(tif, TIFFTAG_XRESOLUTION).value_or(0));
    EXPECT_FLOAT_EQ(10000.0f * kRes[1], ozr_test::GetFloat(tif, TIFFTAG_YRESOLUTION).value_or(0));
    EXPECT_FLOAT_EQ(10000.0f * kRes[2], ozr_test::GetFloat(tif, 65001).value_or(0));
  }
}

void ExpectIcsOutput(const std::string& path, const VoxelSpec& t) {
  const ozr_test::IcsContents f = ozr_test::ReadIcs(path);
  EXPECT_EQ(2, f.version);
  EXPECT_EQ(IcsType(t.sample), f.data_type);
  std::vector<size_t> dims{kX, kY, kZ};
  if (t.samples == 3) dims.push_back(3);
  EXPECT_EQ(dims, f.dims);
  // At least three, not exactly three: an RGB volume has a channel axis as well, whose position is
  // not checked.
  ASSERT_GE(f.origin.size(), 3u);
  for (size_t a = 0; a < 3; ++a) {
    EXPECT_DOUBLE_EQ(kOffset[a], f.origin[a]) << "axis " << a;
    EXPECT_DOUBLE_EQ(1.0 / kRes[a], f.scale[a]) << "axis " << a;
    EXPECT_EQ("micrometers", f.units[a]) << "axis " << a;
  }
  const std::vector<uint8_t> expected = IcsBytes(t);
  EXPECT_EQ(expected, std::vector<uint8_t>(f.data.begin(), f.data.end()));
}

// ---------------------------------------------------------------------------
// Conversions

struct ConversionCase {
  VoxelSpec type;
  const char* input;   // file name; the extension picks the fixture
  const char* output;
};

// googletest accepts only letters, digits and underscores in these names, so the dots are
// replaced: GRAY8_in_tif_to_out_ics.
std::string CaseName(const ::testing::TestParamInfo<ConversionCase>& info) {
  std::string name = std::string(info.param.type.name) + "_" + info.param.input + "_to_" + info.param.output;
  for (char& c : name)
    if (c == '.') c = '_';
  return name;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // The length is compared first, as the unsigned subtraction would wrap around for a string
  // shorter than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class VoxmorphConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(VoxmorphConversion, DataOffsetAndResolutionReachTheOutput) {
  const ConversionCase& c = GetParam();
  TempDir dir;
  const std::string in = dir.file(c.input), out = dir.file(c.output);
  if (EndsWith(in, ".tif"))
    WriteTiffInput(in, c.type);
  else
    WriteIcsInput(in, c.type);

  const ProcessResult run = RunVoxmorph({in, out});
  EXPECT_EQ(0, run.status) << run.err;
  ExpectBannerOnly(run);
  // Comparing the whole list also rules out additional lines, such as warnings.
  EXPECT_EQ((std::vector<std::string>{"Reading image Type", std::string("Voxel=") + c.type.name}), run.err_lines);
  if (EndsWith(out, ".tif"))
    ExpectTiffOutput(out, c.type);
  else
    ExpectIcsOutput(out, c.type);
}

// Five types times three format pairs, 15 cases. ICS to ICS is not among them; the test that
// converts a file onto itself covers it for floats.
std::vector<ConversionCase> Conversions() {
  std::vector<ConversionCase> cases;
  for (const VoxelSpec& t : {kGray8, kGray16, kRGB, kRGB16, kFloat})
    for (const auto& io : {std::make_pair("in.tif", "out.ics"), std::make_pair("in.ics", "out.tif"),
                           std::make_pair("in.tif", "out.tif")})
      cases.push_back(ConversionCase{t, io.first, io.second});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, VoxmorphConversion, ::testing::ValuesIn(Conversions()), CaseName);

TEST(VoxmorphRun, ArgumentsAfterTheSecondAreIgnored) {
  TempDir dir;
  const std::string in = dir.file("in.tif"), out = dir.file("out.ics");
  WriteTiffInput(in, kGray16);
  const ProcessResult run = RunVoxmorph({in, out, dir.file("third.tif"), "--fourth"});
  EXPECT_EQ(0, run.status) << run.err;
  EXPECT_EQ((std::vector<std::string>{"Reading image Type", "Voxel=GRAY16"}), run.err_lines);
  ExpectIcsOutput(out, kGray16);
  EXPECT_FALSE(ozr_test::FileExists(dir.file("third.tif")));
}

// The input is read whole and its reader released before the output is
// opened, so converting a file onto itself keeps its voxels.
TEST(VoxmorphRun, SameNameForInputAndOutput) {
  TempDir dir;
  const std::string tif = dir.file("same.tif"), ics = dir.file("same.ics");
  WriteTiffInput(tif, kRGB16);
  WriteIcsInput(ics, kFloat);
  for (const std::string& path : {tif, ics}) {
    const ProcessResult run = RunVoxmorph({path, path});
    EXPECT_EQ(0, run.status) << path << ": " << run.err;
  }
  ExpectTiffOutput(tif, kRGB16);
  ExpectIcsOutput(ics, kFloat);
}

TEST(VoxmorphRun, SampleShippedWithTheSourcesConverts) {
  TempDir dir;
  const std::string out = dir.file("cells.ics");
  const ProcessResult run = RunVoxmorph({std::string(VIZOZA_SOURCE_DIR) + "/samples/cells.tif", out});
  EXPECT_EQ(0, run.status) << run.err;
  // Only the number of lines and the first one are checked, so the sample's voxel type is left
  // open.
  ASSERT_EQ(2u, run.err_lines.size()) << run.err;
  EXPECT_EQ("Reading image Type", run.err_lines[0]);
  const ozr_test::IcsContents f = ozr_test::ReadIcs(out);
  EXPECT_EQ(3u, f.dims.size()) << "the sample has several pages";
}

// ---------------------------------------------------------------------------
// Usage and failures

TEST(VoxmorphUsage, FewerThanTwoArgumentsPrintTheUsage) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"in.tif"}}) {
    const ProcessResult run = RunVoxmorph(args);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("", run.err) << "nothing goes to standard error";
    // Three banner lines and four usage lines; unlike the failures below, this message goes to
    // standard output.
    ASSERT_EQ(3u + 4u, run.out_lines.size()) << run.out;
    EXPECT_EQ(kProgram, run.out_lines[0]);
    EXPECT_EQ(BannerOf(run) + kUsage, run.out);
  }
}

// One failing run and its complete standard error.
struct FailureCase {
  const char* name;
  const char* input;    // created in the folder unless `content` is "none"
  const char* content;  // "gray8", "gray8_3d", "binary", "double", "sint32", "junk" or "none"
  const char* output;
  std::vector<std::string> err_lines;  // "@IN@" stands for the input's path
};

class VoxmorphFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(VoxmorphFailure, LinesOnStandardErrorAndStatusOne) {
  const FailureCase& c = GetParam();
  TempDir dir;
  const std::string in = dir.file(c.input), out = dir.file(c.output);
  const std::string content = c.content;
  if (content == "gray8") {
    WriteTiffInput(in, kGray8, 1);
  } else if (content == "gray8_3d") {
    WriteTiffInput(in, kGray8, 3);
  } else if (content == "binary") {
    TiffPage p;
    p.bits = 1;
    ozr_test::WriteTiff(in, {p});
  } else if (content == "double") {
    ozr_test::WriteIcs(in, IcsInput(Ics_real64, 1));
  } else if (content == "sint32") {
    ozr_test::WriteIcs(in, IcsInput(Ics_sint32, 1));
  } else if (content == "junk") {
    ozr_test::WriteFileBytes(in, "no image");
  }

  const ProcessResult run = RunVoxmorph({in, out});
  EXPECT_EQ(1, run.status);
  ExpectBannerOnly(run);
  // The temporary folder is known only at run time, so the input's path is filled into a copy of
  // the expected lines, at most once per line.
  std::vector<std::string> expected = c.err_lines;
  for (std::string& line : expected) {
    const size_t at = line.find("@IN@");
    if (at != std::string::npos) line.replace(at, 4, in);
  }
  EXPECT_EQ(expected, run.err_lines) << run.err;
  EXPECT_FALSE(ozr_test::FileExists(out)) << "no output after a failure";
}

const char* const kIO = "OZR library I/O error. ";

// The expected lines also fix the stage of the failure: input errors come before any "Voxel="
// line, output errors after it, so the output's extension is judged only once the input's type is
// known. The PNG and JPEG cases hold for a library built without those back ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, VoxmorphFailure,
    ::testing::Values(
        FailureCase{"missing_input", "gone.tif", "none", "out.ics",
                    {"Reading image Type",
                     std::string(kIO) + "OZR::ImageReader: file '@IN@' not found or cannot be read."}},
        FailureCase{"unknown_input_extension", "in.xyz", "junk", "out.ics",
                    {"Reading image Type", std::string(kIO) + "OZR::ImageReader: unknown image file format."}},
        FailureCase{"input_without_back_end", "in.png", "junk", "out.ics",
                    {"Reading image Type",
                     std::string(kIO) + "OZR::ImageReader: recompile 'ozrlib' with flag WITH_PNG"}},
        FailureCase{"unknown_output_extension", "in.tif", "gray8", "out.xyz",
                    {"Reading image Type", "Voxel=GRAY8",
                     std::string(kIO) + "OZR::ImageWriter: unknown image file format."}},
        FailureCase{"output_without_back_end", "in.tif", "gray8", "out.jpg",
                    {"Reading image Type", "Voxel=GRAY8",
                     std::string(kIO) + "OZR::ImageWriter: recompile 'ozrlib' with flag WITH_JPEG"}},
        FailureCase{"volume_to_output_without_back_end", "in.tif", "gray8_3d", "out.jpg",
                    {"Reading image Type", "Voxel=GRAY8",
                     std::string(kIO) + "OZR::ImageWriter: recompile 'ozrlib' with flag WITH_JPEG"}},
        // Nothing is converted for these: a failure, though the message
        // names no fault of the library.
        FailureCase{"binary_refused", "in.tif", "binary", "out.ics",
                    {"Reading image Type", "Voxel=BINARY", "Other voxel types not supported"}},
        FailureCase{"double_refused", "in.ics", "double", "out.tif",
                    {"Reading image Type", "Voxel=double", "Other voxel types not supported"}},
        FailureCase{"unknown_type_refused", "in.ics", "sint32", "out.tif",
                    {"Reading image Type", "Voxel=Unknown", "Other voxel types not supported"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// A bad VIZOZA_THREADS is the user's error, refused before the input is
// read, even for a volume too small to start a worker; the output's
// folder stays as it was.
TEST(VoxmorphThreads, BadVizozaThreadsRefusedBeforeReading) {
  // 0 and 1025 lie directly outside the accepted range of 1 to 1024.
  for (const char* value : {"abc", "0", "1025", ""}) {
    TempDir dir;
    const std::string in = dir.file("in.tif"), out = dir.file("out.tif");
    WriteTiffInput(in, kGray8, 1);
    // The child inherits the variable through execv. It is removed right after the run so that
    // later tests do not see it.
    setenv("VIZOZA_THREADS", value, 1);
    const ProcessResult run = RunVoxmorph({in, out});
    unsetenv("VIZOZA_THREADS");
    EXPECT_EQ(1, run.status) << value;
    ExpectBannerOnly(run);
    // The missing "Reading image Type" line is what proves that the value is refused before
    // reading begins.
    EXPECT_EQ((std::vector<std::string>{std::string(kIO) + "VIZOZA_THREADS must be a whole number from 1 to 1024, not \"" +
                                        value + "\"."}),
              run.err_lines)
        << run.err;
    std::vector<std::string> left;
    // Listing the folder is stricter than looking for the output alone, since a leftover file
    // under any other name is found too.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
    EXPECT_EQ(std::vector<std::string>{"in.tif"}, left) << value;
  }
}

// libtiff's own handlers may add lines of their own before ours.
TEST(VoxmorphFailureDamaged, DamagedInputEndsWithTheReadersFailure) {
  TempDir dir;
  const std::string in = dir.file("in.tif"), out = dir.file("out.ics");
  ozr_test::WriteFileBytes(in, "this is no TIFF file");
  const ProcessResult run = RunVoxmorph({in, out});
  EXPECT_EQ(1, run.status);
  ExpectBannerOnly(run);
  // Two lines at least, so that the first and the last, checked next, are different ones.
  ASSERT_GE(run.err_lines.size(), 2u) << run.err;
  EXPECT_EQ("Reading image Type", run.err_lines.front());
  EXPECT_EQ(0u, run.err_lines.back().rfind(kIO, 0)) << run.err;
  EXPECT_FALSE(ozr_test::FileExists(out));
}

}  // namespace
