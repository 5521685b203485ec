// Writes a reference volume as an uncompressed multi-page TIFF: smooth
// blobs over a dim background with shot-like noise, as fluorescence images
// look, so that LZW and gzip find some but not much redundancy.
//
//   bench_gen gray8|gray16|rgb|float WIDTH HEIGHT DEPTH OUTPUT.tif [SEED]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common.h"

namespace {

using bench::Set;

// One selectable voxel type: its TIFF layout and the brightness of its picture.
struct Kind {
  const char* name;
  uint16_t bits, samples, photometric, sample_format;
  double peak;  // brightest blob value
  double background;
};

// Overlapping blobs add up and can exceed peak; the integer kinds are then clamped in Quantise.
const Kind kKinds[] = {
    {"gray8", 8, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, 220.0, 12.0},
    {"gray16", 16, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_UINT, 3500.0, 100.0},
    {"rgb", 8, 3, PHOTOMETRIC_RGB, SAMPLEFORMAT_UINT, 220.0, 12.0},
    {"float", 32, 1, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP, 1.0, 0.03},
};

// xorshift64*: fast, and the same volume for the same seed everywhere.
struct Rng {
  // Must not be 0, since the shifts and xors would then yield 0 forever.
  uint64_t s;
  uint64_t Next() {
    s ^= s >> 12, s ^= s << 25, s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
  // The top 53 bits times 2^-53 give a double from 0 up to but not including 1. Four of them have
  // variance 4/12, so Normal's factor, the root of 3, brings it to 1.
  double Uniform() { return double(Next() >> 11) * (1.0 / 9007199254740992.0); }
  // Roughly normal, cheap: the sum of four uniforms, centred and scaled.
  double Normal() { return (Uniform() + Uniform() + Uniform() + Uniform() - 2.0) * 1.7320508; }
};

// Centres and sigmas are in pixels of each axis.
struct Blob {
  double cx, cy, cz, sx, sy, sz;
  double weight[3];  // per channel
};

// One axis of a separable Gaussian, cut at three sigmas.
struct Profile {
  // Pixel index of v[0]; the value for pixel i is v[i - first].
  long first = 0;
  std::vector<float> v;
};

Profile AxisProfile(double centre, double sigma, long extent) {
  Profile p;
  // Clipped to the image, so users need no bounds checks: centre 10 and sigma 2 cover pixels 4 to
  // 16, while centre 1 starts at 0 instead of -5.
  p.first = std::max(0L, long(std::floor(centre - 3 * sigma)));
  const long last = std::min(extent - 1, long(std::ceil(centre + 3 * sigma)));
  for (long i = p.first; i <= last; ++i) {
    const double d = (double(i) - centre) / sigma;
    p.v.push_back(float(std::exp(-0.5 * d * d)));
  }
  return p;
}

template <typename T>
T Quantise(double v, double max) {
  // Clamping comes before the cast, which would otherwise wrap: 260 becomes 255 in 8 bits, not 4.
  // max must fit in T.
  v = std::min(std::max(v, 0.0), max);
  return T(std::lround(v));
}

void Generate(const Kind& k, long w, long h, long d, const std::string& out, uint64_t seed) {
  // The added 1 keeps seed 0 from giving a zero state.
  Rng rng{seed * 0x9E3779B97F4A7C15ULL + 1};
  const long min_side = std::min(w, h);
  // One blob per 200000 voxels, within 12 to 60: 256 x 256 x 64 gives 20, and 100 x 100 x 100
  // gives 5, raised to 12.
  const int nblobs = int(std::clamp(w * h * d / 200000L, 12L, 60L));
  std::vector<Blob> blobs(nblobs);
  // Blobs and noise draw from one sequence, so adding, removing or reordering a draw changes the
  // volume that a seed produces.
  for (Blob& b : blobs) {
    b.cx = rng.Uniform() * double(w);
    b.cy = rng.Uniform() * double(h);
    b.cz = rng.Uniform() * double(d);
    // Between 2 and 8 percent of the shorter side, so about 10 to 41 pixels for 512.
    b.sx = b.sy = std::max(1.5, (0.02 + 0.06 * rng.Uniform()) * double(min_side));
    // Scaled to the depth: sx = 20 in a 512 x 512 x 64 volume gives 2.5, then varied from 1.25 to
    // 3.75.
    b.sz = std::max(1.0, b.sx * double(d) / double(min_side) * (0.5 + rng.Uniform()));
    for (double& c : b.weight) c = 0.3 + 0.7 * rng.Uniform();
  }
  // A blob is the product of its three axis profiles, so exp runs once per axis position instead
  // of once per voxel.
  std::vector<Profile> px, py, pz;
  for (const Blob& b : blobs) {
    px.push_back(AxisProfile(b.cx, b.sx, w));
    py.push_back(AxisProfile(b.cy, b.sy, h));
    pz.push_back(AxisProfile(b.cz, b.sz, d));
  }

  bench::RegisterZTags();
  // Classic TIFF has 32-bit offsets and ends at 4 GiB, so large volumes use BigTIFF. 2048 x 2048 x
  // 500 in 16 bits is about 4.19e9 bytes and gets "w8".
  bench::TiffPtr tif = bench::OpenTiff(out, d * w * h * (k.bits / 8) * k.samples > 3.5e9 ? "w8" : "w");
  TIFF* t = tif.get();
  const size_t channels = k.samples;
  // Holds one slice and is refilled for each z, so memory use does not grow with the depth through
  // it.
  std::vector<float> signal(size_t(w) * size_t(h) * channels);
  const size_t row_bytes = size_t(w) * channels * (k.bits / 8);
  std::vector<unsigned char> row(row_bytes);
  const double max_value = k.sample_format == SAMPLEFORMAT_IEEEFP ? 1e30 : std::pow(2.0, k.bits) - 1;

  for (long z = 0; z < d; ++z) {
    std::fill(signal.begin(), signal.end(), float(k.background));
    for (size_t i = 0; i < blobs.size(); ++i) {
      const Profile& Z = pz[i];
      // The cut profile does not reach this slice, and indexing it would run out of range.
      if (z < Z.first || z >= Z.first + long(Z.v.size())) continue;
      const double wz = Z.v[size_t(z - Z.first)] * k.peak;
      const Profile& Y = py[i];
      const Profile& X = px[i];
      for (size_t yi = 0; yi < Y.v.size(); ++yi) {
        float* srow = &signal[(size_t(Y.first) + yi) * size_t(w) * channels];
        for (size_t c = 0; c < channels; ++c) {
          // Everything that is constant along the row is multiplied once here, leaving the inner
          // loop one product per pixel.
          const float a = float(wz * Y.v[yi] * blobs[i].weight[c]);
          for (size_t xi = 0; xi < X.v.size(); ++xi) srow[(size_t(X.first) + xi) * channels + c] += a * X.v[xi];
        }
      }
    }
    // The tags are set for every page because TIFFWriteDirectory starts the next one empty.
    Set(t, TIFFTAG_SUBFILETYPE, uint32_t(d > 1 ? FILETYPE_PAGE : 0));
    Set(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    Set(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
    Set(t, TIFFTAG_BITSPERSAMPLE, k.bits);
    Set(t, TIFFTAG_SAMPLESPERPIXEL, k.samples);
    Set(t, TIFFTAG_PHOTOMETRIC, k.photometric);
    Set(t, TIFFTAG_SAMPLEFORMAT, k.sample_format);
    Set(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    Set(t, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
    Set(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_NONE));
    Set(t, TIFFTAG_PAGENUMBER, uint16_t(z), uint16_t(d));
    // 0.1 micron pixels, 0.5 micron steps, at (12.5, 20, 3) microns.
    Set(t, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_CENTIMETER));
    Set(t, TIFFTAG_XRESOLUTION, 100000.0);
    Set(t, TIFFTAG_YRESOLUTION, 100000.0);
    Set(t, TIFFTAG_XPOSITION, 12.5);
    Set(t, TIFFTAG_YPOSITION, 20.0);
    if (d > 1) {
      // 20000 per centimetre is 2 per micron, hence the 0.5 micron step.
      Set(t, bench::kZResolutionTag, 20000.0);
      Set(t, bench::kZPositionTag, 3.0);
    }
    Set(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, 0));

    for (long y = 0; y < h; ++y) {
      const float* s = &signal[size_t(y) * size_t(w) * channels];
      const size_t n = size_t(w) * channels;
      // At the gray16 background of 100 the noise factor is sqrt(100) + 0.01 * 3500 = 45. Float
      // values are near 1, so their shot term is scaled by 0.002.
      for (size_t i = 0; i < n; ++i) {
        // Shot noise grows with the signal; a little read noise on top.
        const double v = s[i] + rng.Normal() * (std::sqrt(s[i] * (k.peak > 10 ? 1.0 : 0.002)) + 0.01 * k.peak);
        switch (k.bits) {
          case 8: row[i] = Quantise<uint8_t>(v, max_value); break;
          case 16: {
            const uint16_t q = Quantise<uint16_t>(v, max_value);
            // Samples go in as native-endian bytes, as libtiff expects; memcpy avoids writing a
            // wider type through a byte buffer.
            std::memcpy(&row[2 * i], &q, 2);
            break;
          }
          default: {
            // Float voxels are neither rounded nor capped, only kept from going negative.
            const float f = float(std::max(v, 0.0));
            std::memcpy(&row[4 * i], &f, 4);
          }
        }
      }
      if (TIFFWriteScanline(t, row.data(), uint32_t(y), 0) != 1) throw bench::Failure("cannot write " + out);
    }
    if (!TIFFWriteDirectory(t)) throw bench::Failure("cannot write a page of " + out);
  }
  // Closing reports nothing, so this is the last chance to notice a failed write.
  if (!TIFFFlush(t)) throw bench::Failure("cannot flush " + out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: " << argv[0] << " gray8|gray16|rgb|float WIDTH HEIGHT DEPTH OUTPUT.tif [SEED]\n";
    return 2;
  }
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds)
    if (std::strcmp(k.name, argv[1]) == 0) kind = &k;
  // atol gives 0 for text that is not a number, which the range check then rejects.
  const long w = std::atol(argv[2]), h = std::atol(argv[3]), d = std::atol(argv[4]);
  // The depth limit comes from the 16-bit page number tag.
  if (!kind || w <= 0 || h <= 0 || d <= 0 || d > 65535 || w > 1L << 20 || h > 1L << 20) {
    std::cerr << argv[0] << ": bad type or size\n";
    return 2;
  }
  try {
    Generate(*kind, w, h, d, argv[5], argc > 6 ? std::strtoull(argv[6], nullptr, 10) : 1);
  } catch (const std::exception& e) {
    std::cerr << argv[0] << ": " << e.what() << "\n";
    return 1;
  }
  return 0;
}
