// Hostile files that the fuzz targets found or that are known to break
// libtiff or libics: each is refused with the library's IOException through
// the factory, or, where it is a valid file after all, read the same way
// every time with every voxel written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/basic.h"
#include "io/imgfiles.h"
#include "io/ozrio.h"
#include "tests/support/tempdir.h"

namespace {

using ozr_test::TempDir;

// What the factory and the reader make of one file: the first IOException
// message from creating the reader, LoadImageInfo or loading, or "" when
// all went through. Loading uses the element type of the file's voxel type
// and a buffer filled with `fill`, returned in `bytes`.
std::string ReadThrough(const std::string& name, unsigned char fill, std::vector<unsigned char>* bytes) {
  try {
    ozr::ReaderHandle reader(ozr::CreateReader(name.c_str(), nullptr, false));
    reader->LoadImageInfo();
    const ozr::Vector3d<size_t> d = reader->GetDim();
    const size_t n = d.x * d.y * d.z;
    auto load = [&](auto* typed) {
      using T = std::remove_pointer_t<decltype(typed)>;
      bytes->assign(n * sizeof(T), fill);
      reader->LoadImageData(reinterpret_cast<T*>(bytes->data()));
    };
    switch (reader->GetVoxelType()) {
      case ozr::BINARY: load(static_cast<bool*>(nullptr)); break;
      case ozr::GRAY8: load(static_cast<unsigned char*>(nullptr)); break;
      case ozr::GRAY16: load(static_cast<unsigned short*>(nullptr)); break;
      case ozr::RGB: load(static_cast<ozr::RGB_generic<unsigned char>*>(nullptr)); break;
      case ozr::RGB16: load(static_cast<ozr::RGB_generic<unsigned short>*>(nullptr)); break;
      case ozr::FLOAT: load(static_cast<float*>(nullptr)); break;
      default: ADD_FAILURE() << "unexpected voxel type " << reader->GetVoxelType();
    }
  } catch (const ozr::IOException& e) {
    return e.message;
  }
  return "";
}

// ---------------------------------------------------------------------------
// ICS headers

// A version 2 header of a 16-bit 2 x 2 image with its data after "end".
std::string Ics16(const std::string& extra) {
  return "\t\nics_version\t2.0\nfilename\tx\nlayout\tparameters\t3\nlayout\torder\tbits\tx\ty\n"
         "layout\tsizes\t16\t2\t2\nlayout\tsignificant_bits\t16\nrepresentation\tformat\tinteger\n"
         "representation\tsign\tunsigned\nrepresentation\tcompression\tuncompressed\n" +
         extra + "end\t\n" + std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
}

std::string ByteOrder(const std::string& entries) { return "representation\tbyte_order\t" + entries + "\n"; }

struct IcsCase {
  const char* what;
  std::string file;
  const char* refusal;  // prefix of the message; null: read, with these bytes
  std::vector<unsigned char> voxels;
};

void PrintTo(const IcsCase& c, std::ostream* os) { *os << c.what; }

class HostileIcs : public ::testing::TestWithParam<IcsCase> {};

TEST_P(HostileIcs, RefusedOrReadCompletely) {
  const IcsCase& c = GetParam();
  TempDir dir;
  const std::string name = dir.file("h.ics");
  ozr_test::WriteFileBytes(name, c.file);
  std::vector<unsigned char> zeros, ones;
  const std::string first = ReadThrough(name, 0x00, &zeros);
  const std::string second = ReadThrough(name, 0xff, &ones);
  EXPECT_EQ(first, second);
  if (c.refusal != nullptr) {
    EXPECT_EQ(0u, first.find(c.refusal)) << first;
  } else {
    EXPECT_EQ("", first);
    EXPECT_EQ(c.voxels, zeros);
    EXPECT_EQ(c.voxels, ones);
  }
}

const std::vector<unsigned char> kNative = {1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<unsigned char> kSwapped = {2, 1, 4, 3, 6, 5, 8, 7};

// libics uses a byte order that covers the element as source positions: a
// repeated position left bytes undefined (found by the fuzz target), one
// past the element read outside it.
INSTANTIATE_TEST_SUITE_P(
    ByteOrder, HostileIcs,
    ::testing::Values(IcsCase{"absent", Ics16(""), nullptr, kNative},
                      IcsCase{"native", Ics16(ByteOrder("1\t2")), nullptr, kNative},
                      IcsCase{"swapped", Ics16(ByteOrder("2\t1")), nullptr, kSwapped},
                      IcsCase{"later_line_wins", Ics16(ByteOrder("3\t1\t1") + ByteOrder("2\t1")), nullptr, kSwapped},
                      IcsCase{"repeated_position", Ics16(ByteOrder("2\t2")), "ICSReader: bad byte order", {}},
                      IcsCase{"repeated_first", Ics16(ByteOrder("1\t1")), "ICSReader: bad byte order", {}},
                      IcsCase{"past_the_element", Ics16(ByteOrder("16\t16")), "ICSReader: bad byte order", {}},
                      IcsCase{"past_after_change", Ics16(ByteOrder("2\t1") + ByteOrder("3")),
                              "ICSReader: bad byte order", {}},
                      IcsCase{"too_few_entries", Ics16(ByteOrder("1")), "ICSReader: bad byte order", {}}));


std::string Sensorless(const std::string& line) { return Ics16(line + "\n"); }

// libics reads the sensor keywords under its other categories too, and one
// without a parameter is a null pointer in libics there (found by the fuzz
// target as "parameter s_states").
INSTANTIATE_TEST_SUITE_P(
    SensorKeyword, HostileIcs,
    ::testing::Values(IcsCase{"parameter_states", Sensorless("parameter\ts_states"), "ICSReader: bad ICS header", {}},
                      IcsCase{"parameter_params", Sensorless("parameter\ts_params"), "ICSReader: bad ICS header", {}},
                      IcsCase{"layout_params", Sensorless("LAYOUT\tS_PARAMS"), "ICSReader: bad ICS header", {}},
                      IcsCase{"representation_states", Sensorless("representation\ts_states"),
                              "ICSReader: bad ICS header", {}},
                      IcsCase{"source_params", Sensorless("Source\ts_params\t\t"), "ICSReader: bad ICS header", {}},
                      IcsCase{"history_is_free_text", Sensorless("history\ts_params"), nullptr, kNative}));

// ---------------------------------------------------------------------------
// Files kept from the fuzz runs, under tests/data/hostile: whatever each is,
// reading it twice gives the same outcome, a library exception or the same
// voxels whatever the buffer held before. An ".ics" file with an ".ids"
// beside it is a version 1 pair.

std::vector<std::string> KeptFiles() {
  std::vector<std::string> names;
  const std::filesystem::path dir = std::filesystem::path(VIZOZA_SOURCE_DIR) / "tests" / "data" / "hostile";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".tif" || ext == ".ics" || ext == ".ozr") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class KeptHostileFile : public ::testing::TestWithParam<std::string> {};

TEST_P(KeptHostileFile, SameOutcomeEveryTime) {
  TempDir dir;
  const std::filesystem::path from = std::filesystem::path(VIZOZA_SOURCE_DIR) / "tests" / "data" / "hostile";
  const std::filesystem::path name = GetParam();
  std::filesystem::copy_file(from / name, dir.file(name.string()));
  std::filesystem::path ids = name;
  ids.replace_extension(".ids");
  if (std::filesystem::exists(from / ids)) std::filesystem::copy_file(from / ids, dir.file(ids.string()));

  std::vector<unsigned char> zeros, ones;
  const std::string first = ReadThrough(dir.file(name.string()), 0x00, &zeros);
  const std::string second = ReadThrough(dir.file(name.string()), 0xff, &ones);
  EXPECT_EQ(first, second);
  if (first.empty()) {
    EXPECT_EQ(zeros, ones);
  }
}

INSTANTIATE_TEST_SUITE_P(Data, KeptHostileFile, ::testing::ValuesIn(KeptFiles()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '.', '_');
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
