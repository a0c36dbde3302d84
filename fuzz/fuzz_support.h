// Helpers shared by the fuzz targets: a private root, quiet standard output
// and template files held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tw_fuzz {

// Makes a private root (in /dev/shm, else /tmp) with the controller's directories and sets
// TIDEWARDEN_ROOT to it, so nothing ever reaches the real /tmp/addin or
// /mnt/mmc; the root is removed at exit. Returns its path.
const std::string& private_root();
// Writes a file under the private root (path as on the controller).
void write_root_file(const std::string& fixedPath, const std::string& content);
// Sends standard output to /dev/null unless TW_FUZZ_VERBOSE is set: the
// daemon prints a line for nearly every step and libFuzzer reports on stderr.
void quiet_stdout();
// An open read-only stream over the bytes (NUL bytes included), as a file
// the configuration side wrote; closed by the caller with fclose.
std::FILE* memory_file(const uint8_t* data, std::size_t size);

}  // namespace tw_fuzz
