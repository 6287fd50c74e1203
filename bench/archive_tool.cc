// Writes the deflated archive file of a directory tree the way the run's
// results archive is written, for bench/archive_bench.sh:
//   archive_tool RUN_DIR OUT.zip
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/archive/archive.h"

namespace fs = std::filesystem;

namespace {

// Writes one level and then recurses, so a directory's own entry comes before everything beneath
// it; the root itself gets no entry. Names are stored relative to root: with RUN_DIR /r, the file
// /r/a/b.txt becomes a/b.txt.
void walk(korvo::archive::ZipWriter& zip, const fs::path& root, const fs::path& dir) {
  std::vector<fs::path> dirs, files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_directory())
      dirs.push_back(e.path());
    else if (e.is_regular_file())
      files.push_back(e.path());
  }
  // Only the directory entries go in by name; the files and the recursion keep the iterator's
  // order, which the standard leaves unspecified.
  std::vector<fs::path> sorted = dirs;
  std::sort(sorted.begin(), sorted.end());
  for (const fs::path& d : sorted) {
    struct stat st {};
    ::stat(d.c_str(), &st);
    zip.add_directory(fs::relative(d, root).string(), st.st_mtime, st.st_mode);
  }
  for (const fs::path& f : files) zip.add_file(fs::relative(f, root).string(), f.string());
  for (const fs::path& d : dirs) walk(zip, root, d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s RUN_DIR OUT.zip\n", argv[0]);
    return 2;
  }
  try {
    auto zip = korvo::archive::ZipWriter::to_file(argv[2]);
    walk(zip, argv[1], argv[1]);
    // Closed inside the try, so that an exception from finishing the archive also ends in the
    // message and exit code 1.
    zip.close();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "archive_tool: %s\n", e.what());
    return 1;
  }
  return 0;
}
