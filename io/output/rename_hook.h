// Private to the library and its tests, never installed: a point inside a
// commit where a test can strike (send a signal, put an obstacle in the way
// of a later rename) at exactly the moment it needs.
#ifndef OZR_IO_OUTPUT_RENAME_HOOK_H
#define OZR_IO_OUTPUT_RENAME_HOOK_H

#include <cstddef>

namespace ozr {
namespace output_internal {

// Called in the committing thread after each file of a set is renamed into
// place, with the count renamed so far, while the termination signals are
// held back. Null (the default) calls nothing.
using RenameHook = void (*)(std::size_t renamed);
void SetRenameHook(RenameHook hook);

}  // namespace output_internal
}  // namespace ozr

#endif
