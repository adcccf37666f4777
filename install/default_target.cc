/*
 * Checks the directory a package names before anything is installed there: ownership of links
 * along the path first, then the nearest existing directory, and the first distrust found is
 * reported and refused.
 */
#include "install/default_target.h"

#include <cerrno>
#include <string>

#include "install/state.h"
#include "install/status.h"
#include "platform/file.h"
#include "platform/path_text.h"

int check_package_target(const char* target, bool made, const char* self) {
  std::string existing = target;
  // With only /opt present, /opt/a/b is cut to /opt/a, then /opt; an empty parent becomes the
  // root, which ends the loop. A directory already made is checked itself.
  while (!made && existing != "/" && !path_exists(existing.c_str())) {
    existing = directory_of(existing);
    if (existing.empty()) existing = "/";
  }
  std::string resolved, where;
  const char* what;
  PathDistrust why;
  if (path_links_trusted(target, &where) != 0) {
    what = "is a symbolic link owned by another user";
  } else if (path_check_trusted(existing.c_str(), &resolved, &why) != 0 && errno == EPERM) {
    where = why.path;
    what = why.reason == DISTRUST_OWNER ? "is owned by another user"
                                        : "may be changed by its group or by others";
  } else {
    // A path that cannot be looked at fails where it is made or entered.
    return 0;
  }
  report_line(
      "the package's directory %s: %s %s; nothing was installed; --target DIR installs "
      "there all the same; %s is kept",
      target, where.c_str(), what, self);
  return EXIT_INCOMPLETE;
}
