// Reads a 16-bit TIFF volume, prints its size and voxel range, and saves the
// middle half of it on every axis as an ICS file.
#include <iostream>

#include "core/version.h"
#include "image/image3d.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: " << argv[0] << " input.tif output.ics\n";
    return 2;
  }
  try {
    const ozr::Image3d<unsigned short> volume(argv[1]);
    unsigned short lo = 0, hi = 0;
    volume.GetRange(lo, hi);
    const ozr::Vector3d<size_t>& s = volume.GetSize();
    std::cout << "vizoza " VIZOZA_VERSION ": size " << s << ", range " << lo << " to " << hi << "\n";

    const ozr::VOI<ozr::T_pair<int, unsigned long>> box(
        int(s.x / 4), int(s.y / 4), int(s.z / 4), (s.x + 1) / 2, (s.y + 1) / 2, (s.z + 1) / 2);
    ozr::Image3d<unsigned short> middle;
    middle.CopyFromVOI(volume, box, false, 0);
    middle.SaveImage(argv[2], ozr::IMG_UNKNOWN, true);
    std::cout << "saved " << middle.GetSize() << " to " << argv[2] << "\n";
  } catch (const ozr::LibException& e) {  // the root of the library's exceptions
    std::cerr << e.message << "\n";
    return 1;
  }
  return 0;
}
