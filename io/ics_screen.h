// Private to the ICS back-end: the check of a header's text before libics
// parses it. Not part of the library's interface.
#ifndef OZR_IO_ICS_SCREEN_H
#define OZR_IO_ICS_SCREEN_H

#include <string>

namespace ozr {
namespace ics {

// Reads the header at `path` piece by piece, as libics will, and throws
// IOException "ICSReader: ..." for what would crash libics. A file that
// cannot be opened is left to libics to report; anything but a regular
// file (a FIFO would hang us) is refused.
void ScreenHeaderFile(const std::string& path);

}  // namespace ics
}  // namespace ozr

#endif
