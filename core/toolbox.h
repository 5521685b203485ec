// Toolbox: text, numbers and file names; slice flips and scalar voxel
// conversions; little-endian byte order, system information and the
// dominant eigenvalue of small symmetric matrices.
//
// The templates are defined in toolbox.cpp and explicitly instantiated there
// for their fixed lists of types only.
#ifndef OZR_CORE_TOOLBOX_H
#define OZR_CORE_TOOLBOX_H

#include <cstddef>
#include <ios>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace ozr {

// ---- Text -----------------------------------------------------------------

// s without leading and trailing white space (isspace in the "C" locale).
std::string Trim(const std::string& s);
// The text after / before the last c; empty when s holds no c.
std::string AfterLast(const std::string& s, char c);
std::string BeforeLast(const std::string& s, char c);
// Case-blind order: -1 or 1 at the first differing byte (upper-cased, bytes
// from 128 up sorting first), else the length of a minus the length of b.
int cmp_nocase(const std::string& a, const std::string& b);
// Appends the maximal runs of s free of any delimiter; tokens is not cleared.
void Tokenize(const std::string& s, std::vector<std::string>& tokens,
              const std::string& delimiters);

// ---- Numbers --------------------------------------------------------------

std::string itos(int n);
// Formatted extraction of the leading number of s into v; trailing text is
// ignored. False on failure (v is 0, or the type's extreme when out of range;
// untouched for empty or blank text).
bool StrToInt(const std::string& s, int& v);
bool StrToFloat(const std::string& s, float& v);

// Number of digits of n in base (1 for 0, 0 for a negative int). A base below
// 2 throws InternalException. Instances: int, unsigned long.
template <typename T>
unsigned long num_digits(T n, int base);

// v with its integer part grouped in thousands ("1,234,567") and `decimals`
// truncated fraction digits. Values below 1 have no integer digits (0 gives
// ""). Negative values get a leading "-"; infinities give "inf" or "-inf",
// NaN gives "nan".
std::string human_readable(double v, unsigned int decimals);
std::string human_readable(unsigned long long n);

// ---- File names (a slash and a backslash both separate) -------------------

// The text after the last dot of the last path element; empty if none.
void GetExtension(const std::string& fn, std::string& ext);
// Everything up to and including the last separator; empty if none.
void GetPath(const std::string& fn, std::string& path);
// path as GetPath, ext as GetExtension, name what lies between.
void SplitFilename(const std::string& fn, std::string& path,
                   std::string& name, std::string& ext);
// Current working directory; IOException "GetDir: ..." on failure.
std::string GetDir();
// Changes the working directory; IOException "SetDir: ..." on failure.
void SetDir(const char* dir);
// names becomes the list of files that mask names. Without expansion the mask
// is one plain name; expansion by regular expression is not supported and
// throws IOException.
size_t MaskExpand(const char* mask, std::vector<std::string>& names,
                  bool expand);

// ---- Slices of a flat voxel array (x fastest, width voxels per row) -------

// Every voxel replaced by its ColorInversion. Instances: bool, unsigned char,
// unsigned short, RGB_generic<unsigned char>, RGB_generic<unsigned short>,
// float.
template <typename T>
void ReverseColors(unsigned long width, unsigned long height, T* data);
// Upside down / every row mirrored. Instances: the thirteen voxel types.
template <typename T>
void SwapVert(unsigned long width, unsigned long height, T* data);
template <typename T>
void SwapHoriz(unsigned long width, unsigned long height, T* data);

// One scalar converted from S to D. S in int, float, long double; D in
// unsigned char, unsigned short, bool, float.
//   int -> unsigned char / unsigned short: the low 8 / 16 bits.
//   float, long double -> unsigned char / unsigned short: truncated toward
//     zero and clamped to the target's range (NaN gives 0).
//   any -> bool: v > 0.
//   -> float: the nearest float.
template <typename S, typename D>
struct VoxelConversion {
  static D Convert(S v);
};

// ---- Byte order -----------------------------------------------------------

// Makes every later error of s throw, and throws at once if s is already in
// error (exception mask badbit | eofbit | failbit).
void SetBadIOException(std::basic_ios<char>& s);

// Little-endian streams. The readers do not examine the read: after a short
// read the result holds stale bytes and only the stream's state tells.
long LSBFirstReadLong(std::istream& is);
std::ostream& LSBFirstWriteLong(std::ostream& os, unsigned long v);
unsigned short LSBFirstReadShort(std::istream& is);
std::ostream& LSBFirstWriteShort(std::ostream& os, unsigned short v);

// Little-endian byte arrays: 4 bytes (signed 32-bit value) or 2 bytes.
long LSBFirstToLong(const unsigned char* p);
void LongToLSBFirst(unsigned char* p, unsigned long v);
unsigned short LSBFirstToShort(const unsigned char* p);
void ShortToLSBFirst(unsigned char* p, unsigned short v);

// ---- System information (Linux) -------------------------------------------

// Lines of /proc/cpuinfo containing "processor"; 1 if it cannot be opened.
long GetNumberOfProcessors();
// MemFree + Buffers + Cached of /proc/meminfo, in bytes; 0 if unreadable.
unsigned long long GetFreeMemory();
// sysinfo's totalram (bytes on 64-bit Linux); 0 if sysinfo fails.
unsigned long long GetTotalMemory();

namespace detail {
// The parsers behind GetNumberOfProcessors and GetFreeMemory, on any file.
long CountProcessors(const char* cpuinfo_path);
unsigned long long ParseFreeMemory(const char* meminfo_path);
}  // namespace detail

// ---- Eigenvalues ------------------------------------------------------------

// Eigenvalue of largest magnitude of the symmetric matrix [[a, b], [b, c]],
// resp. [[a, b, c], [b, d, e], [c, e, f]], in closed form. Instances: float,
// double.
template <typename T>
T DominantEigenValue(T a, T b, T c);
template <typename T>
T DominantEigenValue(T a, T b, T c, T d, T e, T f);

}  // namespace ozr

#endif
