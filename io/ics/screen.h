// Private to the ICS back-end: the check of a header's text before libics
// parses it. Not part of the library's interface.
#ifndef OZR_IO_ICS_SCREEN_H
#define OZR_IO_ICS_SCREEN_H

#include <string>

namespace ozr {
namespace ics {

// Reads the header in the open file `fd` (`path` names it in messages)
// piece by piece, as libics will, and throws IOException "ICSReader: ..."
// for what would crash libics. Anything but a regular file (a FIFO would
// hang us) is refused. The descriptor's position is left alone.
void ScreenHeader(int fd, const std::string& path);

}  // namespace ics
}  // namespace ozr

#endif
