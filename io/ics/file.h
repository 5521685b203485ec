// Private to the ICS back-end: the owner of a libics handle and the
// conversion of libics results into exceptions. Not part of the library's
// interface; it is where <libics.h> is seen.
#ifndef OZR_IO_ICS_FILE_H
#define OZR_IO_ICS_FILE_H

#include <libics.h>

namespace ozr {

// Returns for IcsErr_Ok; IcsErr_Alloc throws std::bad_alloc; any other
// code, the "non-fatal" ones included, throws IOException "ICS error: " +
// libics's text for it.
void IcsError2IOException(Ics_Error e);

// Owner of one libics handle. Destroying it never throws and never writes:
// a read handle is closed ignoring the result, a write handle that was not
// closed explicitly is released without libics writing anything.
class IcsFile {
 public:
  IcsFile() = default;
  ~IcsFile();
  IcsFile(const IcsFile&) = delete;
  IcsFile& operator=(const IcsFile&) = delete;

  // Opens through IcsOpen; a failure throws through IcsError2IOException.
  void Open(const char* name, const char* mode);
  ICS* get() const { return ics_; }
  bool is_open() const { return ics_ != nullptr; }
  // IcsClose, which writes a write handle's files. The handle is cleared
  // first: libics frees it even when the close fails.
  Ics_Error Close();
  // Frees the handle; a write handle writes nothing.
  void Discard() noexcept { Release(); }

 private:
  void Release() noexcept;

  ICS* ics_ = nullptr;
};

}  // namespace ozr

#endif
