#include "io/imgOZR.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/basic.h"
#include "core/toolbox.h"
#include "io/file_descriptor.h"
#include "io/outputfile.h"

namespace ozr {

namespace {

const char* const kConfigCannotOpen = "OZRReader: Cannot open input file ";
const char* const kConfigCannotRead = "OZRReader: Cannot read input file ";
const char* const kConfigNoKeyword = "ReadConfig: Keyword not specified in file";
const char* const kConfigAtLine = " at line: ";
const char* const kConfigCannotCreate = "Save Config: Cannot open output file ";
const char* const kConfigCannotWrite = "Save Config: Cannot write output file ";
const char* const kConfigNullName = "ReadConfig: The file name is a null pointer.";
const char* const kSaveConfigNullName = "SaveConfig: The file name is a null pointer.";
const char* const kBadResolution = "OZRReader: Error reading resolution";
const char* const kBadOffset = "OZRReader: Error reading offset";
const char* const kBadSize = "OZRReader: Error reading size";
const char* const kBadMask = "OZRReader: Error reading file mask";
const char* const kHeaderCannotCreate = "Save Image: Cannot open output file ";
const char* const kHeaderCannotWrite = "Save Image: Cannot write output file ";
const char* const kNameWithLineBreak = "Save Image: An OZR file name cannot contain a line break.";

// LoadImageInfo splits at this character, while SaveImageInfo spells the colon inside its
// literals; change both together or written headers no longer read back.
const char kHeaderSeparator = ':';

// A missing key and a key with an empty value both come back as empty text, so callers treat them
// alike. The lookup uses find because operator[] would need a mutable map and insert the key.
std::string ValueOf(const DescriptionMap& map, const char* key) {
  const DescriptionMap::const_iterator it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// A vector in its text form "(x,y,z)"; false when the text is not one.
template <typename T>
bool ReadVectorText(const std::string& text, Vector3d<T>& v) {
  std::istringstream in(text);
  return static_cast<bool>(in >> v);
}

// One line, checked at once.
void PutLine(std::ofstream& out, const std::string& line, const char* failure,
             const std::string& file) {
  out << line << '\n';
  out.flush();
  // Tested after the flush, so a full disk is reported at the line that hit it.
  if (!out) throw IOException(failure + file);
}

}  // namespace

// ---------------------------------------------------------------------------
// Key-value files

int ReadConfig(const char* file, DescriptionMap& map, char separator) {
  // Checked first because constructing a stream from a null name is undefined.
  if (file == nullptr) throw InternalException(kConfigNullName);
  std::ifstream in(file);
  if (!in) throw IOException(std::string(kConfigCannotOpen) + file);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const size_t p = line.find(separator);
    // Without a separator p is npos, and substr(0, npos) is the whole line. With ':' the line
    // "mask:a:b" gives key "mask" and value "a:b".
    const std::string key = Trim(line.substr(0, p));
    const std::string value = p == std::string::npos ? std::string() : Trim(line.substr(p + 1));
    // A line holding just the separator has neither key nor value and passes like a blank one.
    if (!key.empty())
      map[key] = value;
    else if (!value.empty())
      throw IOException(std::string(kConfigNoKeyword) + file + kConfigAtLine + itos(number));
  }
  // A read error (a directory, an I/O fault) must not pass for a short file.
  if (in.bad()) throw IOException(std::string(kConfigCannotRead) + file);
  return 1;
}

// As nothing is escaped, a key must not contain the separator: key "a:b" with value "c" would read
// back as key "a" with value "b:c".
int SaveConfig(const char* file, const DescriptionMap& map, char separator) {
  if (file == nullptr) throw InternalException(kSaveConfigNullName);
  std::ofstream out(file, std::ios::out | std::ios::trunc);
  if (!out) throw IOException(std::string(kConfigCannotCreate) + file);
  for (const DescriptionMap::value_type& entry : map)
    PutLine(out, entry.first + separator + entry.second, kConfigCannotWrite, file);
  // Closed explicitly because the destructor would swallow a failure.
  out.close();
  if (!out) throw IOException(std::string(kConfigCannotWrite) + file);
  return 1;
}

// ---------------------------------------------------------------------------
// Reader

OZRReader::OZRReader(const char* name, const VOI<T_pair<int, unsigned long> >* voi_)
    : SequenceReader(name, voi_) {}

OZRReader::~OZRReader() = default;

// Replaces the caller's list. The count includes the header, so five slices give 6.
size_t OZRReader::GetFileNames(std::vector<std::string>& list) {
  list = names;
  list.push_back(header.name);
  return list.size();
}

void OZRReader::LoadImageInfo() {
  DescriptionMap map;
  ReadConfig(header.name.c_str(), map, kHeaderSeparator);

  const std::string resolution = ValueOf(map, "resolution");
  if (!resolution.empty()) {
    // A null pointer means no resolution is known, so the vector is allocated only once the header
    // states one.
    if (header.resolution == nullptr) header.resolution = new Vector3d<float>(0, 0, 0);
    if (!ReadVectorText(resolution, *header.resolution)) throw IOException(kBadResolution);
  }
  const std::string offset = ValueOf(map, "offset");
  if (!offset.empty() && !ReadVectorText(offset, header.offset)) throw IOException(kBadOffset);

  // The slice files decide the size; the line only has to be well formed.
  const std::string size = ValueOf(map, "size");
  Vector3d<size_t> stated;
  if (!size.empty() && !ReadVectorText(size, stated)) throw IOException(kBadSize);

  const std::string mask = ValueOf(map, "mask");
  // The mask is the one mandatory entry: without it there is no way to find the slices.
  if (mask.empty()) throw IOException(kBadMask);

  std::string path, base, ext;
  SplitFilename(header.name, path, base, ext);
  // The mask is stored without a directory, so the header's own path is put in front. This must
  // fill names before the sequence loads.
  MaskExpand((path + mask).c_str(), names, true);
  SequenceReader::LoadImageInfo();
}

// ---------------------------------------------------------------------------
// Writer

OZRWriter::OZRWriter(const char* name) : SequenceWriter(name, IMG_TIFF) {}

OZRWriter::~OZRWriter() = default;

std::string OZRWriter::HeaderName() const { return dir + base_name + ".ozr"; }

std::string OZRWriter::Mask() const {
  const size_t z = header.size.z;
  std::string mask = "^" + base_name;
  // A single slice carries no number; otherwise the mask gets one "[0-9]" for each digit
  // num_digits reports for the slice count.
  if (z != 1) {
    mask += "_";
    for (unsigned long d = num_digits<unsigned long>(z, 10); d > 0; --d) mask += "[0-9]";
  }
  return mask + "." + FileFormatToExtension(IMG_TIFF);
}

// A header name that is a symbolic link is written where the link leads,
// and the slices go beside that file, named after it: the header's mask
// names files next to the header itself.
void OZRWriter::FollowHeaderLink(const std::string& file) {
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
  char* resolved = ::realpath(file.c_str(), nullptr);
  if (resolved == nullptr) return;  // a link that leads nowhere is refused with the header
  std::string ext;
  SplitFilename(resolved, dir, base_name, ext);
  std::free(resolved);
}

// The header joins the slices' set, added first so that it is renamed into
// place last, after the slices it names.
void OZRWriter::SaveImageInfo() {
  // The header is one key per line.
  if (header.name.find('\n') != std::string::npos) throw IOException(kNameWithLineBreak);
  const std::string file = HeaderName();
  FollowHeaderLink(file);
  if (base_name.find('\n') != std::string::npos) throw IOException(kNameWithLineBreak);
  StartSet();
  const std::string temp = SliceOutputs().Add(file, kHeaderCannotCreate + file);
  WriteHeader(temp, file);
  CheckSliceFormat();
}

void OZRWriter::WriteHeader(const std::string& temp, const std::string& file) {
  std::ostringstream text;
  text << "size:" << header.size << '\n';
  if (header.resolution != nullptr) text << "resolution:" << *header.resolution << '\n';
  text << "offset:" << header.offset << '\n';
  text << "type:" << VoxelTypeToString(header.voxel_type) << '\n';
  text << "mask:" << Mask() << "\n\n";
  const std::string bytes = text.str();
  // Through the set's own folder: the temporary path may be longer than a
  // path may be.
  FileDescriptor out(SliceOutputs().Create(temp, O_WRONLY | O_TRUNC));
  if (out.get() < 0) throw IOException(kHeaderCannotCreate + file);
  if (!WriteAll(out.get(), bytes.data(), bytes.size())) throw IOException(kHeaderCannotWrite + file);
  // A failing close is still reported.
  if (!out.Close()) throw IOException(kHeaderCannotWrite + file);
}

}  // namespace ozr
