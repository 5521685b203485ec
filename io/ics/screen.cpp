#include "io/ics/screen.h"

#include <libics.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/basic.h"
#include "core/checked.h"
#include "io/file_descriptor.h"

namespace ozr {
namespace ics {

namespace {

[[noreturn]] void Fail(const std::string& what) { throw IOException("ICSReader: " + what); }

// libics 1.6.6 writes or reads out of bounds on some short hostile headers:
// sensor lines without a parameter name or with a NUL byte, sensor indices
// past its tables, byte-order entries used as indices. It reads a header in
// pieces of at most ICS_LINE_LENGTH - 1 bytes, so an over-long line is seen
// as several lines: the screen cuts lines exactly the same way.

const size_t kMaxHeaderBytes = size_t(16) << 20;
const size_t kPieceLength = ICS_LINE_LENGTH - 1;

bool SameWord(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A decimal count fitting a size_t: surrounding blanks and a plus sign are
// what libics's own number parsing accepts too; a minus sign is not taken.
bool ParseCount(const std::string& text, size_t& value) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  if (begin < end && text[begin] == '+') ++begin;
  const std::string s = text.substr(begin, end - begin);
  if (!AllDigits(s)) return false;
  value = 0;
  for (char c : s) {
    if (MulOverflows(value, 10, value)) return false;
    if (__builtin_add_overflow(value, static_cast<size_t>(c - '0'), &value)) return false;
  }
  return true;
}

// Whether the number that atoi would read at the start of `text` is larger
// than `limit`; a text without one reads as 0, a negative number stays below.
bool LeadingCountExceeds(const std::string& text, size_t limit) {
  size_t i = 0;
  while (i < text.size() && (IsBlank(text[i]) || text[i] == '\n')) ++i;
  if (i < text.size() && text[i] == '-') return false;
  if (i < text.size() && text[i] == '+') ++i;
  size_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<size_t>(text[i] - '0');
    if (value > limit) return true;
  }
  return false;
}

class HeaderScreen {
 public:
  explicit HeaderScreen(std::string path) : path_(std::move(path)) {}

  // Returns true once the header's "end" line has been seen.
  bool Piece(const std::string& piece, char field_sep, char line_sep) {
    std::string text = piece;
    if (!text.empty() && text.back() == line_sep) text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();  // headers written with CRLF
    std::vector<std::string> tokens;
    std::string token;
    for (char c : text) {
      if (c == field_sep) {
        if (!token.empty()) tokens.push_back(token);
        token.clear();
      } else {
        token += c;
      }
    }
    if (!token.empty()) tokens.push_back(token);
    if (tokens.empty()) return false;
    const std::string& category = tokens[0];
    if (SameWord(category, "end")) return true;
    if (SameWord(category, "layout") && tokens.size() > 1) Layout(tokens);
    if (SameWord(category, "representation") && tokens.size() > 1 &&
        SameWord(tokens[1], "byte_order"))
      ByteOrder(tokens);
    // libics takes the sensor keywords under each of these categories, and
    // one without a parameter crashes it there too.
    const bool sensor_keyword_category = SameWord(category, "sensor") || SameWord(category, "layout") ||
                                         SameWord(category, "representation") ||
                                         SameWord(category, "parameter") || SameWord(category, "source");
    if (sensor_keyword_category && tokens.size() > 1 &&
        (SameWord(tokens[1], "s_params") || SameWord(tokens[1], "s_states")))
      Sensor(tokens, text);
    if (SameWord(category, "source") && tokens.size() > 1 && SameWord(tokens[1], "file")) {
      const size_t at = text.find(tokens[1]) + tokens[1].size();
      if (text.size() - at >= ICS_MAXPATHLEN) Refuse("the data file name is too long for libics");
    }
    return false;
  }

 private:
  [[noreturn]] void Refuse(const std::string& why) const {
    Fail("bad ICS header '" + path_ + "': " + why + ".");
  }

  void Layout(const std::vector<std::string>& tokens) const {
    size_t value = 0;
    if (SameWord(tokens[1], "parameters")) {
      if (tokens.size() < 3 || !ParseCount(tokens[2], value) || value < 1 ||
          value > ICS_MAXDIM + 1)
        Refuse("bad number of layout parameters");
    } else if (SameWord(tokens[1], "significant_bits")) {
      if (tokens.size() < 3 || !ParseCount(tokens[2], value))
        Refuse("bad number of significant bits");
    } else if (SameWord(tokens[1], "sizes")) {
      if (tokens.size() > ICS_MAXDIM + 3) Refuse("too many layout sizes");
      // The first size is the bits per element, the others the extents;
      // the data size must not wrap around.
      size_t total = 1;
      for (size_t i = 2; i < tokens.size(); ++i) {
        if (!ParseCount(tokens[i], value)) Refuse("a layout size is not a plain number");
        if (value < 1) Refuse("a layout size is 0");
        if (MulOverflows(total, value, total)) Refuse("the layout sizes overflow");
      }
    }
  }

  void ByteOrder(const std::vector<std::string>& tokens) const {
    // libics uses each entry as a byte position within an element.
    for (size_t i = 2; i < tokens.size(); ++i) {
      size_t value = 0;
      if (!ParseCount(tokens[i], value) || value < 1 || value > ICS_MAX_IMEL_SIZE)
        Refuse("bad byte order");
    }
  }

  void Sensor(const std::vector<std::string>& tokens, const std::string& text) const {
    if (text.find('\0') != std::string::npos) Refuse("NUL byte in a sensor line");
    if (tokens.size() < 3) Refuse("sensor line without a parameter");
    // Indices such as DetectorOffset[1][X]: numbers must fit libics's tables.
    const std::string& name = tokens[2];
    size_t open = name.find('[');
    while (open != std::string::npos) {
      const size_t close = name.find(']', open);
      if (close == std::string::npos) Refuse("unclosed sensor index");
      const std::string index = name.substr(open + 1, close - open - 1);
      const bool axis = index.size() == 1 && std::isalpha(static_cast<unsigned char>(index[0]));
      size_t value = 0;
      if (!axis && (!ParseCount(index, value) || value >= ICS_MAX_DETECT))
        Refuse("sensor index out of range");
      open = name.find('[', close);
    }
    // libics takes the channel count as atoi does and, given a large one,
    // crashes instead of reporting too many channels.
    if (SameWord(tokens[1], "s_params") && SameWord(name, "Channels") && tokens.size() > 3 &&
        LeadingCountExceeds(tokens[3], ICS_MAX_LAMBDA))
      Refuse("too many sensor channels");
  }

  std::string path_;
};

}  // namespace

void ScreenHeader(int fd, const std::string& path) {
  struct stat st;
  if (!IsRegularFile(fd, st)) Fail("'" + path + "' is not a regular file.");

  HeaderScreen screen(path);
  std::vector<char> buffer(64 * 1024);
  size_t total = 0;
  bool have_seps = false;
  char field_sep = '\t';
  char line_sep = '\n';
  std::string piece;
  for (;;) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total));
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("cannot read '" + path + "': " + std::strerror(errno));
    }
    if (got == 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      const char c = buffer[static_cast<size_t>(i)];
      if (!have_seps) {
        // The first two bytes name the field and the line separator.
        piece += c;
        if (piece.size() == 2) {
          field_sep = piece[0];
          line_sep = piece[1];
          have_seps = true;
          piece.clear();
        }
        continue;
      }
      piece += c;
      if (c == line_sep || piece.size() == kPieceLength) {
        if (screen.Piece(piece, field_sep, line_sep)) return;
        piece.clear();
      }
    }
    total += static_cast<size_t>(got);
    if (total > kMaxHeaderBytes)
      Fail("the header of '" + path + "' is too long.");
  }
  if (have_seps && !piece.empty()) screen.Piece(piece, field_sep, line_sep);
}

}  // namespace ics
}  // namespace ozr
