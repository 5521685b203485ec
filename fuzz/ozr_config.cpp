// Key-value files and the OZR header read from them. The input is written
// to a scratch file and read with ReadConfig (separator ":" as OZR headers
// use, and "="); then the header's values are read as the OZR reader reads
// them: the resolution and offset as float vectors, the size as a size_t
// vector, the mask present. (The OZR reader itself cannot be built here, as
// its mask needs regular expressions, so its steps are taken one by one.)
//
// What reads must also come back: the map saved with SaveConfig reads again
// as the same map.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "core/basic.h"
#include "core/toolbox.h"
#include "core/vector3d.h"
#include "fuzz/harness.h"
#include "io/imgOZR.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool Trimmed(const std::string& s) { return s.empty() || (!IsSpace(s.front()) && !IsSpace(s.back())); }

template <typename T>
void ReadVectorValue(const ozr::DescriptionMap& map, const char* key) {
  const ozr::DescriptionMap::const_iterator it = map.find(key);
  if (it == map.end() || it->second.empty()) return;
  std::istringstream in(it->second);
  ozr::Vector3d<T> v;
  in >> v;
}

void ReadAndCheck(const std::string& name, char separator) {
  ozr::DescriptionMap map;
  map["kept"] = "before";
  try {
    ozr::ReadConfig(name.c_str(), map, separator);
  } catch (const ozr::LibException&) {
    return;
  }
  for (const auto& entry : map) {
    if (entry.first.empty()) ozr_fuzz::Finding("ReadConfig stored an empty key");
    if (!Trimmed(entry.first) || !Trimmed(entry.second)) ozr_fuzz::Finding("ReadConfig left white space");
    if (entry.first.find('\n') != std::string::npos || entry.second.find('\n') != std::string::npos)
      ozr_fuzz::Finding("ReadConfig stored a line feed");
    if (entry.first.find(separator) != std::string::npos) ozr_fuzz::Finding("a key holds the separator");
  }

  if (separator == ':') {
    ReadVectorValue<float>(map, "resolution");
    ReadVectorValue<float>(map, "offset");
    ReadVectorValue<size_t>(map, "size");
  }

  const std::string saved = ozr_fuzz::Scratch::Get().Path("saved.cfg");
  try {
    ozr::SaveConfig(saved.c_str(), map, separator);
  } catch (const ozr::LibException& e) {
    ozr_fuzz::Finding("SaveConfig failed on a scratch file: " + e.message);
  }
  ozr::DescriptionMap again;
  try {
    ozr::ReadConfig(saved.c_str(), again, separator);
  } catch (const ozr::LibException& e) {
    ozr_fuzz::Finding("a saved key-value file does not read back: " + e.message);
  }
  if (again != map) ozr_fuzz::Finding("a saved key-value file reads back as another map");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name = ozr_fuzz::Scratch::Get().Path("input.ozr");
  ozr_fuzz::Scratch::Write(name, data, size);
  ReadAndCheck(name, ':');
  ReadAndCheck(name, '=');
  return 0;
}
