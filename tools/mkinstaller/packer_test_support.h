// What the packer's process tests share: the real mkinstaller run in a
// scratch directory, and a directory tree read back for comparison.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support.h"

// Local time is UTC and SOURCE_DATE_EPOCH unset unless env says otherwise,
// so that dates taken from files are known.
inline RunResult run_mkinstaller(const std::vector<std::string>& args, const std::string& cwd,
                                 std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {MKINSTALLER};
  argv.insert(argv.end(), args.begin(), args.end());
  env.insert(env.begin(), {"TZ=UTC0", "SOURCE_DATE_EPOCH"});
  return run_process(argv, cwd, env);
}

// Every path under dir (relative, "/" between parts) with what a user would
// compare: the kind, the permission bits, and for a file its last-write
// time and its contents. Links are not followed.
inline std::map<std::string, std::string> tree_of(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    lstat(e.path().c_str(), &st);
    std::string what = S_ISDIR(st.st_mode)   ? "dir"
                       : S_ISREG(st.st_mode) ? "file"
                       : S_ISLNK(st.st_mode) ? "link"
                                             : "other";
    what += " mode " + std::to_string(st.st_mode & 07777);
    if (S_ISREG(st.st_mode))
      what += " mtime " + std::to_string(st.st_mtim.tv_sec) + " data " + read_file(e.path());
    tree[e.path().lexically_relative(dir).string()] = what;
  }
  return tree;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The last line of a build whose manifest gives none of the product's
// words, which the installer then shows its own texts for.
inline std::string no_product_warning(const std::string& manifest) {
  return "mkinstaller: " + manifest +
         ": warning: no product line: the installer shows its own name, notice and start "
         "command (QuorBBS-OS/2 v2.35); name the product with \"product NAME\"\n";
}
