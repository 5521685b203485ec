// ICS files written and read through libics directly, independent of the
// library's own ICS reader and writer. Every libics call is checked: a
// failure throws std::runtime_error naming the call.
#ifndef OZR_TESTS_SUPPORT_ICS_FIXTURES_H
#define OZR_TESTS_SUPPORT_ICS_FIXTURES_H

#include <gtest/gtest.h>
#include <libics.h>

#include <complex>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace ozr_test {

struct IcsPosition {
  int axis;
  double origin;
  double scale;
  std::string units;  // empty: libics's "undefined"
};

struct IcsFixture {
  Ics_DataType data_type = Ics_uint8;
  std::vector<size_t> dims;
  // Order text per axis; an empty entry keeps libics's default.
  std::vector<std::string> order;
  std::vector<IcsPosition> positions;
  size_t significant_bits = 0;  // 0: libics's default
  int version = 2;
  bool gzip = false;
  // Raw element bytes in native order; empty: DataBytes() bytes counting
  // 0, 1, 2, ... modulo 251.
  std::vector<unsigned char> data;

  size_t DataBytes() const;
  std::vector<unsigned char> Bytes() const;  // data or the counting pattern
};

void WriteIcs(const std::string& name, const IcsFixture& fixture);

// What libics reads back from a file.
struct IcsContents {
  int version = 0;
  Ics_DataType data_type = Ics_unknown;
  std::vector<size_t> dims;
  std::vector<std::string> order;
  std::vector<std::string> label;
  std::vector<double> origin;
  std::vector<double> scale;
  std::vector<std::string> units;
  size_t significant_bits = 0;
  Ics_Compression compression = IcsCompr_uncompressed;
  std::vector<std::pair<std::string, std::string> > history;
  std::vector<unsigned char> data;  // the whole data, IcsGetDataSize bytes

  template <typename T>
  std::vector<T> DataAs() const {
    std::vector<T> out(data.size() / sizeof(T));
    for (size_t i = 0; i < out.size(); ++i)
      std::memcpy(&out[i], data.data() + i * sizeof(T), sizeof(T));
    return out;
  }
};

IcsContents ReadIcs(const std::string& name);

// One gzip member of `data` made by zlib (deflateInit2, gzip wrapping),
// with `extra` in its header's extra field when not empty; for the data of
// ICS files written by hand.
std::string GzipMember(const std::string& data, const std::string& extra = "");

// The libics data type of each single-component voxel type (for the colour
// types, of their channels) and the significant bits the library writes.
template <typename T>
struct IcsScalar;
template <>
struct IcsScalar<unsigned char> {
  static constexpr Ics_DataType data_type = Ics_uint8;
  static constexpr size_t bits = 8;
};
template <>
struct IcsScalar<unsigned short> {
  static constexpr Ics_DataType data_type = Ics_uint16;
  static constexpr size_t bits = 16;
};
template <>
struct IcsScalar<float> {
  static constexpr Ics_DataType data_type = Ics_real32;
  static constexpr size_t bits = 32;
};
template <>
struct IcsScalar<double> {
  static constexpr Ics_DataType data_type = Ics_real64;
  static constexpr size_t bits = 64;
};
template <>
struct IcsScalar<std::complex<float> > {
  static constexpr Ics_DataType data_type = Ics_complex32;
  static constexpr size_t bits = 32;
};
template <>
struct IcsScalar<std::complex<double> > {
  static constexpr Ics_DataType data_type = Ics_complex64;
  static constexpr size_t bits = 64;
};

// The types IcsScalar has, for the typed suites.
using IcsScalarTypes = ::testing::Types<unsigned char, unsigned short, float, double, std::complex<float>,
                                        std::complex<double> >;

}  // namespace ozr_test

#endif
