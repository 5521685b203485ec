#include "io/ics/file.h"

#include <new>
#include <string>

#include "core/basic.h"

namespace ozr {

void IcsError2IOException(Ics_Error e) {
  if (e == IcsErr_Ok) return;
  // Out of memory inside libics is out of memory, whatever libics calls it.
  if (e == IcsErr_Alloc) throw std::bad_alloc();
  throw IOException(std::string("ICS error: ") + IcsGetErrorText(e));
}

IcsFile::~IcsFile() { Release(); }

void IcsFile::Open(const char* name, const char* mode) {
  Release();
  ICS* opened = nullptr;
  const Ics_Error e = IcsOpen(&opened, name, mode);
  if (e != IcsErr_Ok) {
    // libics clears the pointer on failure; close whatever it may have left.
    if (opened != nullptr) {
      ics_ = opened;
      Release();
    }
    IcsError2IOException(e);
  }
  ics_ = opened;
}

Ics_Error IcsFile::Close() {
  ICS* closing = ics_;
  ics_ = nullptr;
  if (closing == nullptr) return IcsErr_NotValidAction;
  return IcsClose(closing);
}

void IcsFile::Release() noexcept {
  ICS* releasing = ics_;
  ics_ = nullptr;
  if (releasing == nullptr) return;
  // In read mode IcsClose only closes the data stream and frees the handle,
  // so a write handle passed through it that way leaves nothing on disk.
  if (releasing->fileMode == IcsFileMode_write) releasing->fileMode = IcsFileMode_read;
  (void)IcsClose(releasing);
}

}  // namespace ozr
