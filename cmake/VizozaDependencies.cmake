# The libraries under vizoza, as imported targets: TIFF::TIFF, ZLIB::ZLIB,
# libics::libics and Threads::Threads. The main, fuzz and benchmark builds all
# include this file.
list(APPEND CMAKE_MODULE_PATH "${CMAKE_CURRENT_LIST_DIR}")
find_package(TIFF REQUIRED)
find_package(ZLIB REQUIRED)
find_package(libics REQUIRED)
find_package(Threads REQUIRED)
