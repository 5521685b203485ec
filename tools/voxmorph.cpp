// voxmorph: loads an image file and saves it under another name, in the
// format that the output name's extension selects.
#include <signal.h>

#include <cerrno>
#include <iostream>
#include <new>

#include "core/basic.h"
#include "core/parallel.h"
#include "core/voxeltypes.h"
#include "image/image3d.h"
#include "io/imgfiles.h"
#include "io/output/protected_inputs.h"
#include "io/outputfile.h"
#include "io/ozrio.h"

#ifndef VIZOZA_MAKER
#error "VIZOZA_MAKER (the banner's maker line) must be defined by the build"
#endif
#include "core/version.h"  // VIZOZA_VERSION, from the project's version

namespace {

void PrintBanner(const char* program) {
  std::cout << program << "\n"
            << "voxmorph " VIZOZA_VERSION ": microscopy image file converter (vizoza library)\n"
            << "Made by " VIZOZA_MAKER ".\n";
}

void PrintUsage(const char* program) {
  std::cout << "Bad number of parameters\nUsage: " << program << " input output\n"
            << "Program simply loads input image and saves it under a different name (and format).\n"
            << "example: " << program << " input.ozr output.ics\n";
}

// The volume lives only in this scope, so the input is read whole and its
// reader released before the output is opened, also when both are one file.
template <class T>
void Convert(const char* input, const char* output) {
  ozr::Image3d<T> image(input, nullptr, false, -1, nullptr, nullptr);
  image.SaveImage(output, ozr::IMG_UNKNOWN, true, nullptr);
}

// The voxel types this command converts.
template <class T>
constexpr bool kConverted = ozr::kIsOneOf<T, unsigned char, unsigned short, ozr::RGB_generic<unsigned char>,
                                          ozr::RGB_generic<unsigned short>, float>;

// False when the voxel type has no volume in this command.
bool ConvertByType(ozr::ImgVoxelType type, const char* input, const char* output) {
  return ozr::VisitVoxelType(type, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (kConverted<T>) {
      Convert<T>(input, output);
      return true;
    } else {
      return false;
    }
  });
}

// A conversion stopped by a termination signal removes what it has not
// finished and then dies of the signal, so the shell reports 128 + signal.
void RemoveOutputsAndDie(int sig) {
  const int saved_errno = errno;  // the interrupted code may still look at it
  ozr::RemoveUnfinishedOutputs();
  errno = saved_errno;
  raise(sig);  // the handler was reset on entry: this is the default action
}

void CatchTerminationSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction action = {};
    action.sa_handler = RemoveOutputsAndDie;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(sig, &action, nullptr);
  }
  // Beyond a file-size limit (ulimit -f) a write then fails with EFBIG, and
  // the save reports it and cleans up instead of the process dying mid-file.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "voxmorph";
  CatchTerminationSignals();
  PrintBanner(program);
  if (argc < 3) {
    PrintUsage(program);
    return 1;
  }
  const char* input = argv[1];
  const char* output = argv[2];

  try {
    // A bad VIZOZA_THREADS is refused before any work, whatever the size
    // of the volume (a small one never asks for workers).
    ozr::WorkerCount();
    // Only the output itself may replace the input (an in-place conversion).
    ozr::ProtectInputFile(input);
    std::cerr << "Reading image Type" << std::endl;
    const ozr::ImgVoxelType type = ozr::ReadImageType(input, ozr::IMG_UNKNOWN);
    std::cerr << "Voxel=" << ozr::VoxelTypeToString(type) << std::endl;
    if (!ConvertByType(type, input, output)) {
      // Nothing was converted: a script must see that as a failure.
      std::cerr << "Other voxel types not supported" << std::endl;
      return 1;
    }
  } catch (const ozr::IOException& e) {
    std::cerr << e << std::endl;
    return 1;
  } catch (const ozr::InternalException& e) {
    std::cerr << e << std::endl;
    return 1;
  } catch (const std::bad_alloc&) {
    std::cerr << "Not enough memory." << std::endl;
    return 1;
  } catch (...) {
    std::cerr << program << "Unknown exception." << std::endl;
    return 1;
  }
  return 0;
}
