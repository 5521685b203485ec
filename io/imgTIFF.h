// TIFF back-end: one page (directory) per slice, over libtiff.
//
// The z axis travels in two private tags, 65000 "ZPosition" (microns) and
// 65001 "ZResolution" (pixels per resolution unit), which both classes
// register with libtiff once per process before opening their file.
#ifndef OZR_IO_IMGTIFF_H
#define OZR_IO_IMGTIFF_H

#include <complex>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "core/basic.h"
#include "core/vector3d.h"
#include "io/imgfiles.h"

struct tiff;  // libtiff's TIFF, kept out of this header

// The voxel types TIFF stores beyond the common ones.
#define OZR_TIFF_OTHER_VOXEL_TYPES(X) \
  X(float)                            \
  X(std::complex<float>)              \
  X(std::complex<double>)

namespace ozr {

// Closes a libtiff handle. TIFFClose reports nothing, so this cannot fail;
// writers finish and check their last page before they get here.
struct TIFFCloser {
  void operator()(tiff* handle) const noexcept;
};
typedef std::unique_ptr<tiff, TIFFCloser> TIFFHandle;

class TIFFReader : public ImageReader {
 public:
  // Opens the file; `voi` may be null (whole image). The reader keeps a
  // copy of the region, the base keeps the (borrowed) pointer.
  TIFFReader(const char* name, const VOI<T_pair<int, unsigned long> >* voi);
  ~TIFFReader() override;

  using ImageReader::LoadImageData;
  void LoadImageInfo() override;
  OZR_FOR_EACH_COMMON_VOXEL_TYPE(OZR_LOAD_OVERRIDE)
  OZR_TIFF_OTHER_VOXEL_TYPES(OZR_LOAD_OVERRIDE)

 protected:
  TIFFHandle tif;
  // Pages (z), rows (y) and columns (x) to load, in stored order.
  VOI<T_pair<int, unsigned long> > region;

 private:
  void LoadBinData(bool* dst);
  void LoadPaletteData(RGB_generic<unsigned short>* dst);
  template <typename T>
  void LoadDirect(T* dst);
  template <typename Sink>
  void ReadRegion(const Sink& sink, size_t scanline);
  template <typename Sink>
  void ReadRegionRows(Sink& sink, std::vector<unsigned char>& scratch);
  template <typename Sink>
  bool ReadRegionStrips(const Sink& sink, size_t scanline);
  template <typename T>
  void CorrectSlices(T* dst) const;
  void CheckBeforeLoading(ImgVoxelType expected) const;
  void CheckFillOrder() const;
  size_t ScanlineBytes(size_t needed) const;

  bool empty_voi_;  // a VOI was given with a zero size on some axis
  // Per page: where its directory starts, and its rows per strip.
  std::vector<std::uint64_t> page_offsets_;
  std::vector<std::uint32_t> rows_per_strip_;
};

class TIFFWriter : public ImageWriter {
 public:
  // Opens nothing: the file is made by SaveImageData, under a temporary
  // name, and takes its own name only once complete.
  explicit TIFFWriter(const char* name);
  ~TIFFWriter() override;

  // Runs every check that can refuse the volume, before any file exists.
  void SaveImageInfo() override;

  using ImageWriter::SaveImageData;
  // Writes every slice, one page each, finishes and checks the file and
  // puts it in place (or leaves that to a sequence sharing the outputs):
  // every failure is reported here.
  OZR_FOR_EACH_COMMON_VOXEL_TYPE(OZR_SAVE_OVERRIDE)
  OZR_TIFF_OTHER_VOXEL_TYPES(OZR_SAVE_OVERRIDE)

 protected:
  TIFFHandle tif;
  std::uint64_t page;  // pages described so far

 private:
  // Rows [first, first + count) of one page, laid out as libtiff stores them.
  typedef std::function<const unsigned char*(size_t page, size_t first, size_t count,
                                             std::vector<unsigned char>& scratch)>
      RowSource;

  void SaveBinData(const bool* src);
  template <typename T>
  void SaveDirect(const T* src);
  void WritePages(const RowSource& rows);
  void WriteRowsSerially(const RowSource& rows);
  void WriteStripsInParallel(const RowSource& rows);
  void CheckVolume() const;
  void CheckBeforeSaving(ImgVoxelType expected) const;
  void Open();
  void DescribePage();
  void Finish();

  bool described_;  // SaveImageInfo has accepted the volume
  bool bigtiff_;    // the volume may not fit in 4 GiB
  std::string temporary_;
  bool complete_;   // every page written and the file in place
};

// out[i] = bit 7 - i of byte, for i < n; false from the ninth element on.
void PixelUnpacking(unsigned char byte, bool* out, unsigned int n);
// out = the byte whose bit 7 - i is in[i], for i < n; the ninth element on
// changes nothing, and bits past n are 0.
void PixelPacking(const bool* in, unsigned char& out, unsigned int n);

}  // namespace ozr

#endif
