// Private to the library, never installed: the inputs that a save may not
// overwrite through a name of its own making.
#ifndef OZR_IO_OUTPUT_PROTECTED_INPUTS_H
#define OZR_IO_OUTPUT_PROTECTED_INPUTS_H

#include <string>

namespace ozr {

// The command's input. A save may replace it only as the file it was asked
// to write (an in-place conversion); a file it derives from that name (a
// slice of a sequence) that is the same file, by device and inode, is
// refused before anything is written. Registers the file `path` names now;
// a name that leads to no file registers nothing.
void ProtectInputFile(const std::string& path);
// Whether `path` leads to a file registered by ProtectInputFile.
bool IsProtectedInputFile(const std::string& path);

}  // namespace ozr

#endif
