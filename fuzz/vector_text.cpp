// The text form of vectors, '(x,y,z)', read into every component type.
// A read that succeeds for an integer type must give the same vector again
// when its own text form is read back.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "core/basic.h"
#include "core/vector3d.h"
#include "fuzz/harness.h"

namespace {

template <typename T>
void Read(const std::string& text, bool exact) {
  std::istringstream in(text);
  ozr::Vector3d<T> v;
  try {
    in >> v;
  } catch (const ozr::LibException&) {
    return;
  }
  if (in.fail() || !exact) return;
  std::ostringstream out;
  out << v;
  std::istringstream again(out.str());
  ozr::Vector3d<T> w;
  again >> w;
  if (again.fail() || !(w == v)) ozr_fuzz::Finding("vector text does not read back: " + out.str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Read<int>(text, true);
  Read<long>(text, true);
  Read<unsigned long>(text, true);
  Read<float>(text, false);
  Read<double>(text, false);
  return 0;
}
