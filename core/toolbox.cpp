/*
 * Supplies mostly stateless helpers for text, numbers, paths, voxel slices, little-endian bytes,
 * system figures and eigenvalues. Bigger helpers are assembled from smaller ones: SplitFilename
 * combines GetPath with GetExtension, human_readable joins GroupedIntegerPart and FractionDigits,
 * and the stream readers and writers hand a byte-array codec to a shared template. What outlives a
 * call is the static buffer in ReadLSBFirst and the process's working directory, which SetDir
 * changes and GetDir reads. Failures surface differently by group: exceptions for directories and
 * masks, a bool for parsing, a fallback value for system figures. Template bodies live here, so
 * callers can link only against the types instantiated explicitly below them.
 */
#include "core/toolbox.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <type_traits>

#include "core/basic.h"
#include "core/vector3d.h"
#include "core/voxeltypes.h"

namespace ozr {

namespace {

const char* const kRegexMissing =
    "rorodoz: Support for regular expressions is missing. Enable WITH_REGEX "
    "flag and recompile the ozrlibs.";

// The cast matters because isspace is undefined for negative values other than EOF, which a plain
// char from 128 up can be.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// unique_ptr skips its deleter for a null pointer, so fclose is not reached when fopen failed.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Exact decimal digits of a non-negative integral double ("" below 1),
// grouped in thousands. printf prints the exact value, so the groups stay
// right beyond 2^53 where dividing by 1000 in double would not.
std::string GroupedIntegerPart(double i) {
  if (i < 1.0) return std::string();
  // The first snprintf only measures; the extra byte in the buffer is for the terminator. A large
  // double can need over 300 digits, hence no fixed size.
  const int n = std::snprintf(nullptr, 0, "%.0f", i);
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::snprintf(buf.data(), buf.size(), "%.0f", i);
  const std::string digits(buf.data(), static_cast<size_t>(n));
  std::string out;
  // The leading group takes what is left over after groups of three, or a full three when nothing
  // is. For 1234567, 7 % 3 = 1 gives "1", then the loop adds ",234" and ",567".
  const size_t first = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  out.append(digits, 0, first);
  for (size_t pos = first; pos < digits.size(); pos += 3) {
    out += ',';
    out.append(digits, pos, 3);
  }
  return out;
}

// The first `decimals` digits of a fraction in [0, 1), truncated. Normally
// floor(10^decimals * frac); where 10^decimals overflows, the exact decimal
// expansion (at most 1074 digits for a double) is cut instead.
std::string FractionDigits(double frac, unsigned int decimals) {
  // Flooring before printing truncates the digits, as setprecision(0) alone would round. For
  // 0.0625 and 3 decimals, 62.5 becomes 62, and the zero fill to width 3 restores the leading
  // zero: "062".
  const double scaled = std::floor(std::pow(10.0, decimals) * frac);
  if (std::isfinite(scaled)) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(0) << std::setfill('0')
       << std::setw(static_cast<int>(decimals)) << scaled;
    return os.str();
  }
  // Room for "0.", 1100 digits and the terminator. This path is also taken for a fraction of 0
  // once the power is infinite, since infinity times 0 is NaN and not finite.
  char buf[1200];
  std::snprintf(buf, sizeof buf, "%.1100f", frac);
  std::string digits(buf + 2);  // past "0."
  // Cuts the expansion to the wanted length, or pads it with zeros when more than 1100 digits are
  // asked for.
  digits.resize(decimals, '0');
  return digits;
}

}  // namespace

// ---- Text -----------------------------------------------------------------

std::string Trim(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && IsSpace(s[b])) ++b;
  // The end scan stops at b, so all-blank text yields an empty string instead of running past the
  // start.
  size_t e = s.size();
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string AfterLast(const std::string& s, char c) {
  // A result can be empty for two reasons, no c at all or c as the final character, and the caller
  // cannot tell them apart.
  const size_t pos = s.rfind(c);
  if (pos == std::string::npos) return std::string();
  return s.substr(pos + 1);
}

std::string BeforeLast(const std::string& s, char c) {
  const size_t pos = s.rfind(c);
  if (pos == std::string::npos) return std::string();
  return s.substr(0, pos);
}

int cmp_nocase(const std::string& a, const std::string& b) {
  // Only the common prefix is compared by character; if it matches, the length decides. "abc"
  // against "ABD" gives -1, while "ab" against "ABCDE" gives 2 - 5 = -3.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Compared as signed chars: bytes from 128 up sort before ASCII.
    const auto ua = static_cast<signed char>(std::toupper(static_cast<unsigned char>(a[i])));
    const auto ub = static_cast<signed char>(std::toupper(static_cast<unsigned char>(b[i])));
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  // A length difference beyond int keeps its sign rather than wrapping.
  const long long diff = static_cast<long long>(a.size()) - static_cast<long long>(b.size());
  if (diff > INT_MAX) return INT_MAX;
  if (diff < INT_MIN) return INT_MIN;
  return static_cast<int>(diff);
}

void Tokenize(const std::string& s, std::vector<std::string>& tokens,
              const std::string& delimiters) {
  // Leading delimiters are skipped here and repeated ones at the bottom of the loop, so no empty
  // token is produced: ",,a,b," split at "," adds "a" and "b". The string s must not be an element
  // of tokens, because push_back may move the elements.
  size_t start = s.find_first_not_of(delimiters);
  while (start != std::string::npos) {
    const size_t end = s.find_first_of(delimiters, start);
    if (end == std::string::npos) {
      tokens.push_back(s.substr(start));
      return;
    }
    tokens.push_back(s.substr(start, end - start));
    start = s.find_first_not_of(delimiters, end + 1);
  }
}

// ---- Numbers --------------------------------------------------------------

std::string itos(int n) {
  std::ostringstream os;
  os << n;
  return os.str();
}

bool StrToInt(const std::string& s, int& v) {
  // Extraction uses the stream's default decimal base and stops at the first character that does
  // not fit: "12abc" gives 12, and "0x10" succeeds with 0.
  std::istringstream is(s);
  is >> v;
  return !is.fail();
}

bool StrToFloat(const std::string& s, float& v) {
  std::istringstream is(s);
  is >> v;
  return !is.fail();
}

template <typename T>
unsigned long num_digits(T n, int base) {
  if (base < 2)
    throw InternalException("num_digits: The base must be at least 2, not " + itos(base) + ".");
  // Zero needs its own case, as the division loop below would not run and would count no digits.
  if (n == 0) return 1;
  // Compiled only for signed types, where the sign test has a meaning.
  if constexpr (std::is_signed_v<T>) {
    if (n < 0) return 0;
  }
  const T b = static_cast<T>(base);
  unsigned long digits = 0;
  // One digit falls off per division: 255 in base 16 goes 255, 15, 0 and counts 2. A base below 2
  // was refused above because dividing by 1 would not end and by 0 is undefined.
  while (n != 0) {
    n /= b;
    ++digits;
  }
  return digits;
}

template unsigned long num_digits<int>(int, int);
template unsigned long num_digits<unsigned long>(unsigned long, int);

std::string human_readable(double v, unsigned int decimals) {
  // NaN and the infinities are handled first because the digit helpers expect finite values. The
  // sign is then stripped by recursion, so floor works on a non-negative number and truncation
  // goes toward zero.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v < 0) return "-" + human_readable(-v, decimals);
  const double i = std::floor(v);
  std::string out = GroupedIntegerPart(i);
  // For 1234567.891 and 2 decimals, the integer part gives "1,234,567" and the rest ".89"; 0.5
  // with 1 decimal gives ".5".
  if (decimals != 0) out += "." + FractionDigits(v - i, decimals);
  return out;
}

std::string human_readable(unsigned long long n) {
  return human_readable(static_cast<double>(n), 0);
}

// ---- File names -----------------------------------------------------------

void GetExtension(const std::string& fn, std::string& ext) {
  // Scanning backwards finds the last dot, and a separator met first ends the search, so a dot in
  // a directory name does not count: "a.b/c" has no extension.
  for (size_t i = fn.size(); i-- > 0;) {
    if (fn[i] == '.') {
      ext = fn.substr(i + 1);
      return;
    }
    if (IsSeparator(fn[i])) break;
  }
  ext.clear();
}

void GetPath(const std::string& fn, std::string& path) {
  const size_t pos = fn.find_last_of("/\\");
  if (pos == std::string::npos)
    path.clear();
  else
    path = fn.substr(0, pos + 1);
}

void SplitFilename(const std::string& fn, std::string& path,
                   std::string& name, std::string& ext) {
  // Work on locals: an out-parameter may be fn itself.
  std::string p, e;
  GetPath(fn, p);
  GetExtension(fn, e);
  std::string n = fn.substr(p.size());
  // Removes the extension and its dot: "dir/a.tar.gz" leaves "a.tar.gz", 8 - 2 - 1 = 5 characters,
  // "a.tar". A non-empty extension implies a dot in the last element, so the size cannot wrap. A
  // name ending in a dot has an empty extension and keeps the dot.
  if (!e.empty()) n.resize(n.size() - e.size() - 1);
  path = std::move(p);
  name = std::move(n);
  ext = std::move(e);
}

std::string GetDir() {
  char buf[1024];
  // A path that does not fit in the buffer makes getcwd fail, so it ends in the exception rather
  // than in a cut-off path.
  if (getcwd(buf, sizeof buf) == nullptr)
    throw IOException(std::string("GetDir: ") + std::strerror(errno));
  return std::string(buf);
}

void SetDir(const char* dir) {
  // The working directory belongs to the whole process, so a change affects relative paths in
  // every thread.
  if (chdir(dir) != 0) throw IOException(std::string("SetDir: ") + std::strerror(errno));
}

size_t MaskExpand(const char* mask, std::vector<std::string>& names, bool expand) {
  // Cleared before any check, so names is empty when an exception leaves this function. The mask
  // must therefore not point into a string held by names.
  names.clear();
  if (mask == nullptr) throw InternalException("MaskExpand: The mask is a null pointer.");
  if (expand) throw IOException(kRegexMissing);
  names.emplace_back(mask);
  return 1;
}

// ---- Slices ---------------------------------------------------------------

template <typename T>
void ReverseColors(unsigned long width, unsigned long height, T* data) {
  const unsigned long n = width * height;
  for (unsigned long i = 0; i < n; ++i) data[i] = ColorInversion(data[i]);
}

#define OZR_INSTANTIATE_REVERSE(T) template void ReverseColors<T>(unsigned long, unsigned long, T*);
OZR_FOR_EACH_INVERTIBLE_TYPE(OZR_INSTANTIATE_REVERSE)
#undef OZR_INSTANTIATE_REVERSE

template <typename T>
void SwapVert(unsigned long width, unsigned long height, T* data) {
  // Each row in the upper half trades places with its mirror: with 5 rows, 0 swaps with 4 and 1
  // with 3, and row 2 stays. A height of 0 runs no pass, so height - 1 - r cannot wrap.
  for (unsigned long r = 0; r < height / 2; ++r)
    std::swap_ranges(data + r * width, data + (r + 1) * width, data + (height - 1 - r) * width);
}

template <typename T>
void SwapHoriz(unsigned long width, unsigned long height, T* data) {
  if (width < 2) return;
  for (unsigned long r = 0; r < height; ++r) std::reverse(data + r * width, data + (r + 1) * width);
}

#define OZR_INSTANTIATE_SWAP(T)                                        \
  template void SwapVert<T>(unsigned long, unsigned long, T*);         \
  template void SwapHoriz<T>(unsigned long, unsigned long, T*);
OZR_FOR_EACH_VOXEL_TYPE(OZR_INSTANTIATE_SWAP)
#undef OZR_INSTANTIATE_SWAP

template <typename S, typename D>
D VoxelConversion<S, D>::Convert(S v) {
  if constexpr (std::is_same_v<D, bool>) {
    // Tested ahead of the plain cast, which would turn any non-zero int into true. Here -1 gives
    // false, and so does NaN.
    return v > 0;
  } else if constexpr (std::is_integral_v<S> || std::is_floating_point_v<D>) {
    // int to an unsigned type keeps the low bits; to float, the nearest value.
    return static_cast<D>(v);
  } else {
    // A floating value outside the target's range would be undefined to
    // convert: clamp it, NaN included (to 0).
    if (!(v > 0)) return 0;
    const D top = std::numeric_limits<D>::max();
    // Comparing before casting keeps the cast in range: for unsigned char, 300.7 gives 255 and
    // 254.9 truncates to 254.
    if (v >= static_cast<S>(top)) return top;
    return static_cast<D>(v);
  }
}

template struct VoxelConversion<int, unsigned char>;
template struct VoxelConversion<int, unsigned short>;
template struct VoxelConversion<int, bool>;
template struct VoxelConversion<int, float>;
template struct VoxelConversion<float, unsigned char>;
template struct VoxelConversion<float, unsigned short>;
template struct VoxelConversion<float, bool>;
template struct VoxelConversion<float, float>;
template struct VoxelConversion<long double, unsigned char>;
template struct VoxelConversion<long double, unsigned short>;
template struct VoxelConversion<long double, bool>;
template struct VoxelConversion<long double, float>;

// ---- Byte order -----------------------------------------------------------

void SetBadIOException(std::basic_ios<char>& s) {
  s.exceptions(std::ios::badbit | std::ios::eofbit | std::ios::failbit);
}

long LSBFirstToLong(const unsigned char* p) {
  // Each byte is widened to unsigned 32 bits before shifting, since a top byte of 128 or more
  // shifted by 24 would not fit a signed int. Going through int32_t then extends the sign to a
  // wider long: FE FF FF FF gives -2.
  const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                          static_cast<std::uint32_t>(p[2]) << 16 |
                          static_cast<std::uint32_t>(p[3]) << 24;
  return static_cast<long>(static_cast<std::int32_t>(u));
}

void LongToLSBFirst(unsigned char* p, unsigned long v) {
  // Only the low 32 bits are stored, whatever the width of long: 0x12345678 becomes 78 56 34 12. A
  // negative value converted to unsigned long comes back intact through LSBFirstToLong.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

unsigned short LSBFirstToShort(const unsigned char* p) {
  return static_cast<unsigned short>(p[0] | p[1] << 8);
}

void ShortToLSBFirst(unsigned char* p, unsigned short v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

namespace {

// N bytes from the stream, decoded. The buffer outlives the call, one per
// width, so a short read leaves bytes of an earlier read in the value.
template <size_t N, class V>
V ReadLSBFirst(std::istream& is, V (*decode)(const unsigned char*)) {
  static unsigned char buf[N];
  // If SetBadIOException was applied to the stream, a short read throws here and nothing is
  // decoded.
  is.read(reinterpret_cast<char*>(buf), N);
  return decode(buf);
}

template <size_t N, class V>
std::ostream& WriteLSBFirst(std::ostream& os, V v, void (*encode)(unsigned char*, V)) {
  unsigned char buf[N];
  encode(buf, v);
  return os.write(reinterpret_cast<const char*>(buf), N);
}

}  // namespace

long LSBFirstReadLong(std::istream& is) { return ReadLSBFirst<4>(is, LSBFirstToLong); }

std::ostream& LSBFirstWriteLong(std::ostream& os, unsigned long v) {
  return WriteLSBFirst<4>(os, v, LongToLSBFirst);
}

unsigned short LSBFirstReadShort(std::istream& is) { return ReadLSBFirst<2>(is, LSBFirstToShort); }

std::ostream& LSBFirstWriteShort(std::ostream& os, unsigned short v) {
  return WriteLSBFirst<2>(os, v, ShortToLSBFirst);
}

// ---- System information ---------------------------------------------------

namespace detail {

long CountProcessors(const char* cpuinfo_path) {
  std::ifstream in(cpuinfo_path);
  // The fallback of 1 covers only a file that will not open; a readable file without a matching
  // line gives 0.
  if (!in.is_open()) return 1;
  long count = 0;
  std::string line;
  while (std::getline(in, line))
    if (line.find("processor") != std::string::npos) ++count;
  return count;
}

unsigned long long ParseFreeMemory(const char* meminfo_path) {
  FilePtr f(std::fopen(meminfo_path, "r"));
  if (!f) return 0;
  unsigned long long free_kb = 0, buffers_kb = 0, cached_kb = 0;
  char line[255];
  bool line_start = true;
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    // The tail of an over-long line is not a line of its own.
    const bool at_start = line_start;
    // A chunk without a newline means the line goes on in the next fgets, which is then skipped as
    // a continuation.
    line_start = std::strchr(line, '\n') != nullptr;
    if (!at_start) continue;
    // Labels are matched from the start of the line, so "SwapCached:" is not taken for "Cached:".
    // An amount that is absent or does not parse stays 0.
    if (std::strncmp(line, "MemFree:", 8) == 0)
      std::sscanf(line, "%*s %llu", &free_kb);
    else if (std::strncmp(line, "Buffers:", 8) == 0)
      std::sscanf(line, "%*s %llu", &buffers_kb);
    else if (std::strncmp(line, "Cached:", 7) == 0)
      std::sscanf(line, "%*s %llu", &cached_kb);
  }
  // The amounts are in units of 1024 bytes, so the shift by 10 turns them into bytes: 100 + 20 +
  // 30 gives 150, or 153600 bytes.
  return (free_kb + buffers_kb + cached_kb) << 10;
}

}  // namespace detail

long GetNumberOfProcessors() { return detail::CountProcessors("/proc/cpuinfo"); }

unsigned long long GetFreeMemory() { return detail::ParseFreeMemory("/proc/meminfo"); }

unsigned long long GetTotalMemory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  return info.totalram;
}

// ---- Eigenvalues ----------------------------------------------------------

template <typename T>
T DominantEigenValue(T a, T b, T c) {
  // The eigenvalues are (t + s) / 2 and (t - s) / 2, with t the trace and s the root of the
  // discriminant, which is a sum of squares and so not negative.
  const T t = a + c;
  const T s = std::sqrt(T(4) * (b * b) + (a - c) * (a - c));
  // With a negative trace, subtracting s makes the magnitudes add up: a = c = -1, b = 2 gives t =
  // -2, s = 4 and -3, the other root being 1. A trace of 0 also takes the negative root.
  if (t < std::numeric_limits<T>::epsilon()) return (t - s) * T(0.5);
  return (t + s) * T(0.5);
}

template <typename T>
T DominantEigenValue(T a, T b, T c, T d, T e, T f) {
  const T third = T(1) / T(3);
  const T sixth = T(1) / T(6);
  // Trigonometric solution of the cubic: q is the mean eigenvalue, p the scale of the matrix with
  // q taken off its diagonal, and r half the determinant of that shifted matrix over p cubed. For
  // a diagonal of 1, 2, 3 and zeros elsewhere, q = 2, p2 = 1/3 and r = 0.
  const T q = (a + d + f) * third;
  const T aq = a - q, dq = d - q, fq = f - q;
  const T p2 = (aq * aq + dq * dq + fq * fq + T(2) * (b * b) + T(2) * (c * c) + T(2) * (e * e)) * sixth;
  const T p = std::sqrt(p2);
  const T r = (T(2) * b * c * e + aq * dq * fq - c * c * dq - e * e * aq - b * b * fq) * T(0.5) /
              (p2 * p);
  T u, v, w;
  // Rounding can push r slightly outside [-1, 1], where acos gives NaN, so the ends have branches
  // of their own.
  if (r > T(-1) && r < T(1)) {
    const T phi = std::acos(r) * third;
    u = std::cos(phi);
    // 3 * (u * u), not (3 * u) * u: the two round differently.
    const T k = std::sqrt(T(3) - T(3) * (u * u));
    v = u + k;
    w = u - k;
  } else if (r <= T(-1)) {
    // At this end the eigenvalues are q - 2p once and q + p twice, which these factors yield
    // directly.
    u = v = w = T(-1);
  } else {
    // Also reached when p is 0: r is then 0 / 0, NaN fails both comparisons, and p = 0 below makes
    // all three results equal q.
    u = v = w = T(1);
  }
  // Continuing the diagonal 1, 2, 3: u and k are about 0.866, so v is about 1.732 and w about 0,
  // giving roughly 3, 1 and 2, of which 3 is returned.
  const T l1 = q + T(2) * p * u;
  const T l2 = q - v * p;
  const T l3 = q - w * p;
  using std::abs;
  // Magnitudes are compared but the signed value is returned. On equal magnitudes l3 wins over the
  // others, and l2 over l1.
  if (abs(l1) > abs(l2)) return abs(l3) < abs(l1) ? l1 : l3;
  return abs(l3) < abs(l2) ? l2 : l3;
}

template float DominantEigenValue<float>(float, float, float);
template double DominantEigenValue<double>(double, double, double);
template float DominantEigenValue<float>(float, float, float, float, float, float);
template double DominantEigenValue<double>(double, double, double, double, double, double);

}  // namespace ozr
