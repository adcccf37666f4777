#include "tools/mkinstaller/manifest.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "archive/big.h"
#include "archive/format.h"
#include "archive/identity.h"
#include "archive/license.h"
#include "archive/long.h"
#include "archive/paths.h"
#include "archive/requirement.h"
#include "archive/rollback_words.h"
#include "archive/target.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "tools/mkinstaller/aliases.h"
#include "tools/mkinstaller/dates.h"
#include "tools/mkinstaller/exclude.h"
#include "tools/mkinstaller/words.h"

namespace {

// A mode line: the path it names, as the archive spells it.
struct ModeLine {
  std::string path;
  uint16_t mode;
  int line;
};

// An exclude line: its pattern, with "/" between components, and whether
// it kept anything out of a tree.
struct Exclude {
  std::string pattern;
  int line;
  bool used;
};

// What the rules need to remember from the lines before.
struct RuleState {
  int metadata_line = 0;  // the metadata line; 0 when there is none
  std::vector<ModeLine> modes;
  bool in_keep = false;
  int keep_line = 0;
  bool have_dir = false;
  std::string last_dir;
  bool last_dir_in_keep = false;
  int last_dir_line = 0;
  std::set<std::string> dirs;
  Words words;                    // the product's texts so far
  std::vector<Exclude> excludes;  // every tree line after them leaves out what they match
  int target_line = 0;            // the target line, once read
  // The manifest has a metadata line (anywhere): a tree keeps links as
  // links and the names of one file as hard links.
  bool metadata = false;
  // The first name of each source file with several names, by its device
  // and inode, as its group's number.
  std::map<std::pair<uint64_t, uint64_t>, int> hard_groups;
  bool recorded = false;  // a record line was read
  int license_line = 0;   // the license line, once read
  // The first uninstaller or exec-uninstall line, which needs a record line.
  int uninstall_line = 0;
  bool uninstaller = false;  // an uninstaller line was read
  // The rollback's words read, by their number (archive/rollback_words.h),
  // and the line of the first of them or of an exec-rollback.
  bool rollback_words[ROLLBACK_WORD_COUNT + 1] = {};
  int rollback_line = 0;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A word that begins with a quote runs to the next quote that is not
// escaped, blanks included: inside it "\"" stands for a quote and "\\"
// for a backslash, and any other backslash is itself (a "\" between path
// components). The closing quote ends the word. False, with *reason, when
// the quote is not closed or more text follows it in the same word.
bool read_quoted(const std::string& line, size_t* at, std::string* word, std::string* reason) {
  size_t i = *at + 1;
  for (;;) {
    if (i == line.size()) {
      // The start of the word names it; the message names the line.
      *reason = "unterminated quote: " + line.substr(*at, 24) +
                (line.size() - *at > 24 ? "..." : "") + " has no closing \"";
      return false;
    }
    char c = line[i++];
    if (c == '"') break;
    if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) c = line[i++];
    *word += c;
  }
  if (i < line.size() && !is_blank(line[i])) {
    *reason = "text right after the closing quote of " + quoted(*word) +
              "; a quoted word ends at its quote";
    return false;
  }
  *at = i;
  return true;
}

// The words of a line, separated by blanks and tabs. A quote only opens a
// quoted word at the word's start: one inside a word is an ordinary
// character, as it always was.
bool split_words(const std::string& line, std::vector<std::string>* words, std::string* reason) {
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) i++;
    if (i == line.size()) break;
    std::string word;
    if (line[i] == '"') {
      if (!read_quoted(line, &i, &word, reason)) return false;
    } else {
      while (i < line.size() && !is_blank(line[i])) word += line[i++];
    }
    words->push_back(word);
  }
  return true;
}

// The directive: the line's first word, never quoted.
std::string directive_of(const std::string& line) {
  size_t end = 0;
  while (end < line.size() && !is_blank(line[end])) end++;
  return line.substr(0, end);
}

// The directives whose text is the rest of the line as written: a command
// for the command interpreter, whose quotes are its own, and the
// product's texts.
bool takes_rest_of_line(const std::string& directive) {
  return directive == "exec" || directive == "exec-checked" || directive == "exec-uninstall" ||
         word_of(directive) != 0;
}

std::string trim(const std::string& s) {
  size_t begin = 0, end = s.size();
  while (begin < end && is_blank(s[begin])) begin++;
  while (end > begin && is_blank(s[end - 1])) end--;
  return s.substr(begin, end - begin);
}

// A path in a message: with "/", as the manifest writes it, not with the
// archive's "\".
std::string shown(const std::string& archive_name) { return quoted(host_path(archive_name)); }

// text is the name as a message shows it; length counts it as the archive
// stores it.
std::string too_long(const char* what, const std::string& text, size_t length, size_t limit) {
  // A name of a thousand bytes is shown by its start: the line says which.
  constexpr size_t SHOWN = 60;
  std::string cut = text.size() > SHOWN ? text.substr(0, SHOWN - 4) + "...\"" : text;
  return std::string(what) + " " + cut + " has " + std::to_string(length) +
         " characters; at most " + std::to_string(limit) + " fit";
}

bool fail(ManifestError* error, std::string reason) {
  error->reason = std::move(reason);
  return false;
}

bool check_safe(const std::string& path, ManifestError* error) {
  if (path_leaves_directory(path.c_str()))
    return fail(error, "path " + shown(path) + " leaves the installation directory");
  // The pin, the incomplete-run marker and the temporaries are the
  // installer's: a package that names one is refused by every installer.
  if (name_kept_by_installer(path.c_str()))
    return fail(error, "path " + shown(path) + " names a file the installer keeps for itself");
  return true;
}

// A name, path or command longer than its plain field travels as a long
// text: at most LONG_TEXT_MAX bytes, each component of a path at most
// LONG_COMPONENT_MAX.
bool check_long(const char* what, const std::string& name, ManifestError* error, bool path = true) {
  if (name.size() > LONG_TEXT_MAX)
    return fail(error, too_long(what, shown(name), name.size(), LONG_TEXT_MAX));
  if (!path) return true;
  for (const char* p = name.c_str();; p++) {
    const char* end = path_component_end(p);
    size_t n = (size_t)(end - p);
    if (n > LONG_COMPONENT_MAX)
      return fail(error, too_long("a component of", shown(name), n, LONG_COMPONENT_MAX));
    if (!*end) return true;
    p = end;
  }
}

bool check_dir(const std::string& name, RuleState* state, ManifestError* error) {
  if (!check_safe(name, error)) return false;
  if (name != ".") {
    for (const char* p = name.c_str();; p++) {
      const char* end = path_component_end(p);
      if (end == p || (end - p == 1 && *p == '.'))
        return fail(error, "directory name " + shown(name) + " has an empty or \".\" component");
      if (!*end) break;
      p = end;
    }
  }
  // Longer than the plain field: a long text with an alias.
  if (!check_long("directory name", name, error)) return false;
  // Each record creates one level; the level above must have been named.
  size_t last = name.rfind('\\');
  if (last != std::string::npos) {
    std::string parent = name.substr(0, last);
    if (!state->dirs.count(parent))
      return fail(error, "directory " + shown(name) + " comes before its parent; add \"dir " +
                             host_path(parent) + "\" before it");
  }
  return true;
}

// The scratch name of the parts of large members, in any case.
bool is_scratch_name(const std::string& name) {
  if (name.size() != sizeof BIG_SCRATCH_NAME - 1) return false;
  for (size_t i = 0; i < name.size(); i++)
    if (toupper((unsigned char)name[i]) != BIG_SCRATCH_NAME[i]) return false;
  return true;
}

// A member lies directly in the target directory: a plain file name.
bool check_member(const char* directive, const std::string& name, const RuleState& state,
                  ManifestError* error) {
  if (!check_safe(name, error)) return false;
  if (name.find_first_of("/\\") != std::string::npos)
    return fail(error, "member name " + quoted(name) +
                           " holds a path separator; name its directory with a dir line first");
  if (name == ".") return fail(error, "member name \".\" is no file name");
  if (name == "..") return fail(error, "member name \"..\" is no file name");
  // An earlier installer writes the parts of a large member under this
  // name and deletes it behind them: a member of that name would go too.
  if (is_scratch_name(name))
    return fail(error, "member name " + quoted(name) +
                           " is the scratch name of the parts of large members; rename it");
  if (name.size() > LONG_COMPONENT_MAX)
    return fail(error, too_long("member name", quoted(name), name.size(), LONG_COMPONENT_MAX));
  if (!state.have_dir)
    return fail(
        error, std::string(directive) + " before the first dir: a member needs a target directory");
  // An update installation passes over the dir lines inside keep sections,
  // so a member outside them would land in whatever directory came before.
  if (!state.in_keep && state.last_dir_in_keep)
    return fail(error, std::string(directive) + " outside keep sections, but its directory " +
                           shown(state.last_dir) + " is named inside one (line " +
                           std::to_string(state.last_dir_line) + "); repeat \"dir " +
                           host_path(state.last_dir) + "\" after endkeep");
  return true;
}

void note_dir(const ManifestLine& entry, RuleState* state) {
  state->have_dir = true;
  state->last_dir = entry.name;
  state->last_dir_in_keep = state->in_keep;
  state->last_dir_line = entry.line;
  state->dirs.insert(entry.name);
}

bool check_date(const std::string& date, const std::string& time, ManifestLine* entry,
                ManifestError* error) {
  LocalTime t;
  std::string written = date + " " + time;
  if (!parse_date_time(date, time, &t))
    return fail(error, "date " + quoted(written) + " is not in the form YYYY-MM-DD HH:MM:SS");
  if (t.year < 1980 || t.year > 2107)
    return fail(error, "date " + written + " lies outside 1980-2107");
  if (!pack_stamp(&t, &entry->date, &entry->time))
    return fail(error, "date " + quoted(written) + " is no real date and time");
  entry->dated = true;
  entry->written_utc = utc_seconds(&t);
  return true;
}

// Three or four octal digits, at most 7777: permission bits.
bool parse_mode(const std::string& text, int* mode, ManifestError* error) {
  // The length is checked first, so that a long word never runs the value
  // past what an int holds.
  bool octal = text.size() == 3 || text.size() == 4;
  int value = 0;
  for (size_t i = 0; octal && i < text.size(); i++) {
    char c = text[i];
    if (c < '0' || c > '7') octal = false;
    value = value * 8 + (c - '0');
  }
  if (!octal)
    return fail(error, "mode " + quoted(text) + " is not three or four octal digits (0644, 4755)");
  *mode = value;
  return true;
}

// The package-wide words that make no record: metadata and mode. False,
// with error set, for a fault; *taken tells whether the line was one.
bool parse_setting(const std::vector<std::string>& words, int line, RuleState* state, bool* taken,
                   ManifestError* error) {
  *taken = words[0] == "metadata" || words[0] == "mode";
  if (words[0] == "metadata") {
    if (words.size() != 1) return fail(error, "expected \"metadata\" alone on its line");
    if (state->metadata_line)
      return fail(error, "a second metadata line; the first is on line " +
                             std::to_string(state->metadata_line));
    state->metadata_line = line;
    return true;
  }
  if (!*taken) return true;
  if (words.size() != 3) return fail(error, "expected \"mode MODE PATH\"");
  int mode;
  if (!parse_mode(words[1], &mode, error)) return false;
  std::string path = archive_path(words[2]);
  if (!check_safe(path, error)) return false;
  if (path == "." || path.empty()) return fail(error, "mode of the installation directory itself");
  for (const ModeLine& m : state->modes)
    if (m.path == path)
      return fail(error, "a second mode line for " + shown(path) + "; the first is on line " +
                             std::to_string(m.line));
  state->modes.push_back(ModeLine{path, (uint16_t)mode, line});
  return true;
}

// A delete's path: a long one may not hold an empty component either.
bool check_path(const std::string& name, ManifestError* error) {
  if (!check_long("path", name, error)) return false;
  if (name.size() > NAME_MAX_LENGTH)
    if (const char* reason = long_text_fault(REC_DELETE, name.c_str()))
      return fail(error, "path " + shown(name) + ": " + reason);
  return true;
}

// The package's default installation directory: a path as the host
// writes it, "/" and all, never turned into the archive's form.
bool parse_target(const std::vector<std::string>& words, RuleState* state, ManifestLine* entry,
                  ManifestError* error) {
  if (words.size() != 2) return fail(error, "expected \"target DIR\"");
  if (state->target_line)
    return fail(error,
                "a second target line; the first is on line " + std::to_string(state->target_line));
  entry->kind = REC_TARGET;
  entry->name = words[1];
  state->target_line = entry->line;
  if (const char* why = target_path_fault(entry->name.c_str()))
    return fail(error, std::string(why) + ": " + quoted(entry->name));
  return true;
}

// link TARGET NAME: the target as written, the name a member's.
bool parse_link(const std::vector<std::string>& words, const RuleState& state, ManifestLine* entry,
                ManifestError* error) {
  if (words.size() != 3) return fail(error, "expected \"link TARGET NAME\"");
  entry->kind = REC_LINK;
  entry->target = words[1];
  entry->name = words[2];
  if (entry->target.size() > LONG_TEXT_MAX)
    return fail(
        error, too_long("link target", quoted(entry->target), entry->target.size(), LONG_TEXT_MAX));
  return check_member("link", entry->name, state, error);
}

// At most max bytes of the file at path into *text (one more tells that it
// is longer). 0, or -1 with errno.
int read_bounded(const std::string& path, size_t max, std::string* text) {
  int in = file_open_read(path.c_str());
  if (in < 0) return -1;
  char chunk[65536];
  long long n = 0;
  while (text->size() <= max && (n = file_read(in, chunk, sizeof chunk)) > 0)
    text->append(chunk, (size_t)n);
  int saved = errno;
  file_close(in);
  errno = saved;
  return n < 0 ? -1 : 0;
}

// The package's licence: the text of FILE (beside the manifest when
// relative), which the installer shows before it changes anything.
bool parse_license(const std::vector<std::string>& words, const std::string& manifest_path,
                   RuleState* state, ManifestLine* entry, ManifestError* error) {
  if (words.size() != 2) return fail(error, "expected \"license FILE\"");
  if (state->license_line)
    return fail(error, "a second license line; the first is on line " +
                           std::to_string(state->license_line));
  state->license_line = entry->line;
  entry->kind = REC_LICENSE;
  std::string path = words[1][0] == '/' ? words[1] : path_beside(manifest_path, words[1]);
  if (read_bounded(path, LICENSE_TEXT_MAX, &entry->name) < 0)
    return fail(error, "license " + quoted(words[1]) + ": " + strerror(errno));
  size_t at;
  const char* why = license_text_fault(entry->name, &at);
  if (!why) return true;
  std::string where;
  // Where the fault stands: its line, and its byte in the line.
  long lines = std::count(entry->name.begin(), entry->name.begin() + (long)at, '\n');
  size_t line_end = at == 0 ? std::string::npos : entry->name.rfind('\n', at - 1);
  size_t column = line_end == std::string::npos ? at + 1 : at - line_end;
  if (entry->name.size() > LICENSE_TEXT_MAX)
    where = " (it may hold at most " + std::to_string(LICENSE_TEXT_MAX) + " bytes)";
  else if (!entry->name.empty())
    where = " at byte " + std::to_string(column) + " of line " + std::to_string(1 + lines);
  return fail(error, "license " + quoted(words[1]) + ": " + (why + 9) + where);
}

const char* const FILE_USAGE = "expected \"file SOURCE [NAME]\"";

// The installation record: the installer keeps one in the directory.
bool parse_record(const std::vector<std::string>& words, RuleState* state, ManifestLine* entry,
                  ManifestError* error) {
  entry->kind = REC_RECORD_WORD;
  entry->word = RECORD_WORD_RECORD;
  if (words.size() != 1) return fail(error, "expected \"record\" alone");
  if (state->recorded) return fail(error, "a second record line");
  state->recorded = true;
  return true;
}

// uninstaller NAME and exec-uninstall COMMAND: the record's words of an
// uninstall, which removes what the record lists.
bool parse_uninstall_word(const std::string& line, const std::vector<std::string>& words,
                          RuleState* state, ManifestLine* entry, ManifestError* error) {
  entry->kind = REC_UNINSTALL_WORD;
  if (!state->uninstall_line) state->uninstall_line = entry->line;
  if (words[0] == "exec-uninstall") {
    entry->word = RECORD_WORD_EXEC_UNINSTALL;
    entry->name = trim(line.substr(words[0].size()));
    if (entry->name.empty()) return fail(error, "expected \"exec-uninstall COMMAND\"");
    if (entry->name.size() > RECORD_WORD_TEXT_MAX)
      return fail(
          error, too_long("command", shown(entry->name), entry->name.size(), RECORD_WORD_TEXT_MAX));
    return true;
  }
  entry->word = RECORD_WORD_UNINSTALLER;
  if (words.size() != 2) return fail(error, "expected \"uninstaller NAME\"");
  if (state->uninstaller) return fail(error, "a second uninstaller line");
  state->uninstaller = true;
  entry->name = words[1];
  if (entry->name.size() > NAME_MAX_LENGTH)
    return fail(error, too_long("uninstaller name", shown(entry->name), entry->name.size(),
                                NAME_MAX_LENGTH));
  RecordHeader h;
  record_word_encode(&h, RECORD_WORD_UNINSTALLER, entry->name.c_str());
  RecordWordWalk walk{};
  uint64_t at;
  if (record_word_walk(&walk, 0, &h, &at))
    return fail(error, "uninstaller " + shown(entry->name) +
                           " is not a plain file name for the installation directory");
  return true;
}

// The words of an uninstall need the record, whose paths it removes.
bool check_uninstall_words(const RuleState& state, ManifestError* error) {
  if (!state.uninstall_line || state.recorded) return true;
  error->line = state.uninstall_line;
  return fail(error, "an uninstall removes what the installation record lists: add a record line");
}

// rollback and keep-previous, alone and once each, and exec-rollback
// COMMAND: what an update does when it fails, and after it completes. They
// need the installation record, which the update's backup keeps.
bool parse_rollback(const std::string& directive, const std::string& line,
                    const std::vector<std::string>& words, RuleState* state, ManifestLine* entry,
                    ManifestError* error) {
  if (!state->rollback_line) state->rollback_line = entry->line;
  if (directive == "exec-rollback") {
    entry->kind = REC_ROLLBACK_COMMAND;
    entry->name = trim(line.substr(directive.size()));
    if (entry->name.empty()) return fail(error, "expected \"exec-rollback COMMAND\"");
    if (entry->name.size() > ROLLBACK_COMMAND_MAX)
      return fail(error, "exec-rollback: the command is longer than 1024 bytes");
    return true;
  }
  entry->kind = REC_ROLLBACK_WORD;
  entry->word = directive == "rollback" ? ROLLBACK_WORD_ROLLBACK : ROLLBACK_WORD_KEEP_PREVIOUS;
  if (words.size() != 1) return fail(error, "expected \"" + directive + "\" alone");
  if (state->rollback_words[entry->word]) return fail(error, "a second " + directive + " line");
  state->rollback_words[entry->word] = true;
  return true;
}

// keep and endkeep, alone on their lines.
bool parse_keep(const std::vector<std::string>& words, RuleState* state, ManifestLine* entry,
                ManifestError* error) {
  const std::string& directive = words[0];
  if (words.size() != 1) return fail(error, "expected \"" + directive + "\" alone on its line");
  bool opening = directive == "keep";
  // Markers that change nothing are allowed by the archive, but here they
  // are surely a slip in the manifest.
  if (opening && state->in_keep)
    return fail(error,
                "keep inside the keep section opened on line " + std::to_string(state->keep_line));
  if (!opening && !state->in_keep) return fail(error, "endkeep outside a keep section");
  entry->kind = opening ? REC_KEEP_ON : REC_KEEP_OFF;
  state->in_keep = opening;
  state->keep_line = entry->line;
  return true;
}

bool parse_line(const std::string& line, const std::vector<std::string>& words, RuleState* state,
                ManifestLine* entry, ManifestError* error) {
  const std::string& directive = words[0];
  size_t count = words.size();
  if (directive == "dir") {
    if (count != 2) return fail(error, "expected \"dir NAME\"");
    entry->kind = REC_DIR;
    entry->name = archive_path(words[1]);
    if (!check_dir(entry->name, state, error)) return false;
    note_dir(*entry, state);
    return true;
  }
  if (directive == "keep" || directive == "endkeep") return parse_keep(words, state, entry, error);
  if (directive == "file") {
    if (count != 2 && count != 3) return fail(error, FILE_USAGE);
    entry->kind = REC_FILE;
    entry->source = words[1];
    if (count == 3) {
      entry->name = words[2];
    } else {
      entry->name = base_of(entry->source);
      if (entry->name.empty() || entry->name == "." || entry->name == "..")
        return fail(error, "source " + quoted(entry->source) + " ends in no file name; give NAME");
    }
    return check_member("file", entry->name, *state, error);
  }
  if (directive == "stamp") {
    if (count != 2 && count != 4)
      return fail(error, "expected \"stamp NAME [YYYY-MM-DD HH:MM:SS]\"");
    entry->kind = REC_STAMP;
    entry->name = words[1];
    if (!check_member("stamp", entry->name, *state, error)) return false;
    return count == 2 || check_date(words[2], words[3], entry, error);
  }
  if (directive == "delete") {
    if (count != 2) return fail(error, "expected \"delete PATH\"");
    entry->kind = REC_DELETE;
    entry->name = archive_path(words[1]);
    if (!check_safe(entry->name, error)) return false;
    return check_path(entry->name, error);
  }
  if (directive == "deltree") {
    if (count != 2) return fail(error, "expected \"deltree PATH\"");
    entry->kind = REC_DELTREE;
    entry->name = archive_path(words[1]);
    if (!check_safe(entry->name, error)) return false;
    if (entry->name == "." || entry->name.empty())
      return fail(error, "deltree of the installation directory itself");
    return check_path(entry->name, error);
  }
  if (directive == "exec" || directive == "exec-checked" || directive == "require") {
    // The command goes to the command interpreter as written, inner
    // blanks included; a requirement's before the first change.
    entry->kind = directive == "require" ? REC_REQUIRE : REC_EXEC;
    entry->checked = directive == "exec-checked";
    entry->name = trim(line.substr(directive.size()));
    const char* word = entry->kind == REC_REQUIRE ? "require" : "exec";
    if (entry->name.empty()) return fail(error, std::string("expected \"") + word + " COMMAND\"");
    return check_long("command", entry->name, error, false);
  }
  if (directive == "target") return parse_target(words, state, entry, error);
  if (directive == "link") return parse_link(words, *state, entry, error);
  if (directive == "record") return parse_record(words, state, entry, error);
  if (directive == "uninstaller" || directive == "exec-uninstall")
    return parse_uninstall_word(line, words, state, entry, error);
  if (directive == "rollback" || directive == "keep-previous" || directive == "exec-rollback")
    return parse_rollback(directive, line, words, state, entry, error);
  if (uint8_t word = word_of(directive)) {
    entry->kind = REC_WORD;
    entry->word = word;
    return parse_word(word, trim(line.substr(directive.size())), state->words, entry->line,
                      &entry->name, &error->reason);
  }
  return fail(error, "unknown directive " + quoted(directive));
}

// What a tree line needs while it walks its source directory.
struct TreeWalk {
  const std::string* manifest_path;  // relative sources lie beside it
  int line;
  RuleState* state;
  std::vector<ManifestLine>* entries;
  ManifestError* error;
  std::vector<ManifestError>* warnings;  // null: none wanted
  std::string root;                      // the tree's source, links resolved
  std::string top;                       // the tree's source as written, without a final "/"
  std::vector<PathStat> ancestors;       // the directories being walked, outermost first
  int file_mode, dir_mode;               // --file-mode, --dir-mode; -1 when not given
  // Under metadata and without --follow-links: a link is packed as a link,
  // and the names of one file as hard links.
  bool keep_links;
};

bool tree_fail(TreeWalk* w, const std::string& path, const std::string& reason);
bool add_tree_below(TreeWalk* w, const std::string& source, const std::string& name);

void tree_warn(TreeWalk* w, const std::string& path, const std::string& text) {
  if (w->warnings) w->warnings->push_back({w->line, path + ": " + text});
}

// A resolved path lies at root or below it.
bool lies_within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// A symbolic link inside a tree is packed as what it points to. One that
// points nowhere, or round in a circle, is a fault; one that points out of
// the tree is packed too, but said, since the package then holds files that
// the tree's directory does not.
bool check_link(TreeWalk* w, const std::string& path, const std::string& where) {
  std::string target;
  if (path_read_link(where.c_str(), &target) < 0) return tree_fail(w, path, strerror(errno));
  PathStat st;
  if (path_stat(where.c_str(), FOLLOW, &st) < 0) {
    if (errno == ELOOP) return tree_fail(w, path, "symbolic link loop");
    if (errno == ENOENT) return tree_fail(w, path, "link to missing target " + target);
    return tree_fail(w, path, "link to " + target + ": " + strerror(errno));
  }
  std::string resolved;
  if (path_resolve(where.c_str(), &resolved) < 0)
    return tree_fail(w, path, "link to " + target + ": " + strerror(errno));
  if (!lies_within(resolved, w->root))
    tree_warn(w, path, "link leaves the tree for " + target + "; what it points to is packed");
  return true;
}

// The faults of a tree line name the file or directory they concern.
bool tree_fail(TreeWalk* w, const std::string& path, const std::string& reason) {
  return fail(w->error, path + ": " + reason);
}

std::string on_disk(const TreeWalk* w, const std::string& source) {
  if (source[0] == '/') return source;
  return path_beside(*w->manifest_path, source);
}

// A name found on the disk becomes one component of an archive path: no
// "\", which the archive reads as a separator, and no control character,
// which no manifest line may hold either.
bool check_found_name(TreeWalk* w, const std::string& path, const std::string& name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) {
      char reason[64];
      snprintf(reason, sizeof reason, "control character 0x%02x in the name", c);
      return tree_fail(w, path, reason);
    }
  }
  if (name.find('\\') != std::string::npos)
    return tree_fail(w, path, "name " + quoted(name) + " holds \"\\\", the archive's separator");
  return true;
}

// Whether an exclude line keeps the file or directory at path (the tree's
// source joined with the path below it) out of the package. Every pattern
// that matches is marked used, so that one that never does can be named.
bool excluded(TreeWalk* w, const std::string& path) {
  std::string below = path.substr(w->top.size() + 1);
  bool out = false;
  for (Exclude& x : w->state->excludes) {
    if (!exclude_matches(x.pattern, below)) continue;
    x.used = true;
    out = true;
  }
  return out;
}

// A link kept as a link: its target as it stands, whatever it points to
// (another part of the tree, a file outside it, nothing).
bool add_tree_link(TreeWalk* w, const std::string& path, const std::string& where,
                   const std::string& name) {
  ManifestLine link{};
  link.kind = REC_LINK;
  link.line = w->line;
  link.name = name;
  link.source = path;  // for its date, under metadata
  if (path_read_link(where.c_str(), &link.target) < 0)
    return tree_fail(w, path, std::string("cannot read the link: ") + strerror(errno));
  if (link.target.size() > LONG_TEXT_MAX)
    return tree_fail(w, path,
                     too_long("link target", quoted(link.target.substr(0, 60)), link.target.size(),
                              LONG_TEXT_MAX));
  ManifestError rule{};
  if (!check_member("tree", name, *w->state, &rule)) return tree_fail(w, path, rule.reason);
  w->entries->push_back(link);
  return true;
}

// A file with several names: its first name found opens a group, and each
// further name is a hard link of that one.
void note_hard_link(RuleState* state, const PathStat& info, ManifestLine* file) {
  auto key = std::make_pair(info.device, info.inode);
  auto found = state->hard_groups.find(key);
  if (found == state->hard_groups.end()) {
    int group = (int)state->hard_groups.size() + 1;
    state->hard_groups.emplace(key, group);
    file->hard_group = group;
    file->hard_first = true;
    return;
  }
  file->hard_group = found->second;
}

// One directory: its REC_DIR, then its files in byte order, then each
// subdirectory the same way. A directory reached again below itself
// through a link is a loop.
bool add_tree(TreeWalk* w, const std::string& source, const std::string& name) {
  PathStat self;
  if (path_stat(on_disk(w, source).c_str(), FOLLOW, &self) < 0)
    return tree_fail(w, source, strerror(errno));
  for (const PathStat& above : w->ancestors)
    if (same_file(above, self)) return tree_fail(w, source, "symbolic link loop");
  w->ancestors.push_back(self);
  bool done = add_tree_below(w, source, name);
  w->ancestors.pop_back();
  return done;
}

bool add_tree_below(TreeWalk* w, const std::string& source, const std::string& name) {
  ManifestLine dir{};
  dir.kind = REC_DIR;
  dir.line = w->line;
  dir.name = name;
  dir.source = source;
  dir.mode_set = w->dir_mode >= 0;
  dir.mode = (uint16_t)w->dir_mode;
  ManifestError rule{};
  if (!check_dir(name, w->state, &rule)) return tree_fail(w, source, rule.reason);
  std::vector<std::string> names;
  if (dir_list(on_disk(w, source).c_str(), &names) < 0)
    return tree_fail(w, source, std::string("cannot read: ") + strerror(errno));
  std::sort(names.begin(), names.end());
  note_dir(dir, w->state);
  w->entries->push_back(dir);
  std::vector<std::string> subdirs;
  for (const std::string& n : names) {
    std::string path = source + "/" + n;
    if (excluded(w, path)) continue;
    if (!check_found_name(w, path, n)) return false;
    std::string where = on_disk(w, path);
    PathStat info;
    if (path_stat(where.c_str(), NOFOLLOW, &info) < 0) return tree_fail(w, path, strerror(errno));
    if (info.kind == STAT_LINK && w->keep_links) {
      if (!add_tree_link(w, path, where, n)) return false;
      continue;
    }
    if (info.kind == STAT_LINK && !check_link(w, path, where)) return false;
    if (path_stat(where.c_str(), FOLLOW, &info) < 0) return tree_fail(w, path, strerror(errno));
    if (info.kind == STAT_DIR) {
      subdirs.push_back(n);
      continue;
    }
    // A FIFO would block the build, a device or a /proc file pack as empty.
    if (info.kind != STAT_FILE) return tree_fail(w, path, "is not a regular file");
    ManifestLine file{};
    file.kind = REC_FILE;
    file.line = w->line;
    file.name = n;
    file.source = path;
    file.mode_set = w->file_mode >= 0;
    file.mode = (uint16_t)w->file_mode;
    if (!check_member("tree", n, *w->state, &rule)) return tree_fail(w, path, rule.reason);
    if (w->keep_links && info.links > 1) note_hard_link(w->state, info, &file);
    w->entries->push_back(file);
  }
  for (const std::string& n : subdirs)
    if (!add_tree(w, source + "/" + n, name == "." ? n : name + "\\" + n)) return false;
  return true;
}

const char* const TREE_USAGE =
    "expected \"tree [--file-mode=MODE] [--dir-mode=MODE] [--follow-links] SOURCE [NAME]\"";

// The options in front of a tree's SOURCE, taken off words.
bool parse_tree_options(std::vector<std::string>* words, TreeWalk* w) {
  w->file_mode = w->dir_mode = -1;
  bool follow = false;
  while (words->size() > 1 && (*words)[1].compare(0, 2, "--") == 0) {
    const std::string option = (*words)[1];
    if (option == "--follow-links" && !follow) {
      follow = true;
      words->erase(words->begin() + 1);
      continue;
    }
    size_t equals = option.find('=');
    std::string key = option.substr(0, equals);
    int* mode = key == "--file-mode" ? &w->file_mode : key == "--dir-mode" ? &w->dir_mode : nullptr;
    if (!mode) return fail(w->error, "unknown tree option " + quoted(option) + "; " + TREE_USAGE);
    if (equals == std::string::npos || *mode >= 0) return fail(w->error, TREE_USAGE);
    if (!parse_mode(option.substr(equals + 1), mode, w->error)) return false;
    words->erase(words->begin() + 1);
  }
  w->keep_links = w->state->metadata && !follow;
  return true;
}

bool parse_tree(std::vector<std::string> words, TreeWalk* w) {
  if (!parse_tree_options(&words, w)) return false;
  if (words.size() != 2 && words.size() != 3) return fail(w->error, TREE_USAGE);
  std::string source = words[1];
  while (source.size() > 1 && source.back() == '/') source.pop_back();
  std::string name;
  if (words.size() == 3) {
    name = archive_path(words[2]);
  } else {
    name = base_of(source);
    if (name.empty() || name == "." || name == "..")
      return fail(w->error, "source " + quoted(words[1]) + " ends in no directory name; give NAME");
  }
  PathStat info;
  if (path_stat(on_disk(w, source).c_str(), FOLLOW, &info) < 0)
    return tree_fail(w, source, strerror(errno));
  if (info.kind != STAT_DIR)
    return tree_fail(w, source, "is not a directory; a single file is packed with \"file\"");
  if (path_resolve(on_disk(w, source).c_str(), &w->root) < 0)
    return tree_fail(w, source, strerror(errno));
  w->top = source;
  return add_tree(w, source, name);
}

// An exclude line: its pattern, with "\" read as "/" as in every path of
// the manifest.
bool parse_exclude(const std::vector<std::string>& words, int line, RuleState* state,
                   ManifestError* error) {
  if (words.size() != 2) return fail(error, "expected \"exclude PATTERN\"");
  std::string pattern = words[1];
  for (char& c : pattern)
    if (c == '\\') c = '/';
  if (const char* why = exclude_pattern_fault(pattern))
    return fail(error, "exclude pattern " + quoted(words[1]) + " " + why);
  state->excludes.push_back({pattern, line, false});
  return true;
}

// A pattern that kept nothing out is likely a slip: a misspelt name, or a
// line that stands after the tree it was meant for.
void warn_unused_excludes(const RuleState& state, std::vector<ManifestError>* warnings) {
  if (!warnings) return;
  for (const Exclude& x : state.excludes)
    if (!x.used)
      warnings->push_back({x.line, "exclude pattern " + quoted(x.pattern) +
                                       " matches nothing in the tree lines after it"});
}

std::string lower_case(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return out;
}

// The rules over the whole manifest, once every line is read: something to
// install, no installed path twice; and warnings where names collide on a
// file system that ignores case, or where a member is CONFIG.DAT in all but
// its case.
// The product's texts and the record's words: they install nothing, and
// stand at the front, where the installer reads them before the walk.
bool is_word(const ManifestLine& e) { return e.kind == REC_WORD || e.kind == REC_RECORD_WORD; }
// The words of an uninstall install nothing either; they stand last at
// the front.
bool is_uninstall_word(const ManifestLine& e) { return e.kind == REC_UNINSTALL_WORD; }

// The uninstaller is written in the installation directory itself: no
// member, link or directory of the package may stand at its name.
bool check_uninstaller_name(const std::vector<ManifestLine>& entries,
                            const std::map<std::string, int>& installed, ManifestError* error) {
  for (const ManifestLine& u : entries) {
    if (u.kind != REC_UNINSTALL_WORD || u.word != RECORD_WORD_UNINSTALLER) continue;
    auto member = installed.find(u.name);
    int line = member == installed.end() ? 0 : member->second;
    for (const ManifestLine& e : entries)
      if (!line && e.kind == REC_DIR && e.name == u.name) line = e.line;
    if (!line) return true;
    error->line = u.line;
    return fail(error, "uninstaller " + shown(u.name) + " is a path the package installs (line " +
                           std::to_string(line) + ")");
  }
  return true;
}

bool check_entries(const std::vector<ManifestLine>& entries, ManifestError* error,
                   std::vector<ManifestError>* warnings) {
  // The product's texts alone install nothing either.
  if (std::all_of(entries.begin(), entries.end(), [](const ManifestLine& e) {
        return is_word(e) || is_uninstall_word(e) || e.kind == REC_TARGET ||
               e.kind == REC_LICENSE || e.kind == REC_ROLLBACK_WORD ||
               e.kind == REC_ROLLBACK_COMMAND;
      }))
    return fail(error,
                "nothing to install: no dir, file, tree, stamp, delete, deltree or exec line");
  std::map<std::string, int> installed;  // archive path -> line
  // Per directory: each name in lower case -> the name as written, its line.
  std::map<std::string, std::map<std::string, std::pair<std::string, int>>> names;
  std::string dir = ".";
  for (const ManifestLine& e : entries) {
    std::string parent, name;
    if (e.kind == REC_DIR) {
      dir = e.name;
      if (e.name == ".") continue;
      parent = archive_parent(e.name);
      name = archive_base(e.name);
    } else if (e.kind == REC_FILE || e.kind == REC_LINK) {
      std::string path = archive_joined(dir, e.name);
      auto [at, fresh] = installed.emplace(path, e.line);
      if (!fresh) {
        error->line = e.line;
        return fail(error, shown(path) + " is installed twice: by line " +
                               std::to_string(at->second) + " and by line " +
                               std::to_string(e.line));
      }
      parent = dir;
      name = e.name;
      if (dir == "." && name != "CONFIG.DAT" && lower_case(name) == "config.dat" && warnings)
        warnings->push_back({e.line, quoted(name) + " is not \"CONFIG.DAT\": an installation is "
                                                    "taken for an update only when it holds "
                                                    "\"CONFIG.DAT\""});
    } else {
      continue;
    }
    auto [at, fresh] = names[parent].emplace(lower_case(name), std::make_pair(name, e.line));
    if (!fresh && at->second.first != name && warnings)
      warnings->push_back({e.line, shown(archive_joined(parent, name)) + " and " +
                                       shown(archive_joined(parent, at->second.first)) + " (line " +
                                       std::to_string(at->second.second) +
                                       ") differ only in case: they are one name on a file "
                                       "system that ignores case"});
  }
  return check_uninstaller_name(entries, installed, error);
}

// Each mode line gives its mode to every directory, member and stamp
// record of its path; one that names none is a fault on its line. The
// metadata line holds for every entry.
bool apply_settings(const RuleState& state, std::vector<ManifestLine>* entries,
                    ManifestError* error) {
  std::map<std::string, const ModeLine*> modes;
  for (const ModeLine& m : state.modes) modes[m.path] = &m;
  std::set<std::string> used;
  std::string dir = ".";
  for (ManifestLine& e : *entries) {
    e.metadata = state.metadata_line != 0;
    if (e.kind == REC_DIR) dir = e.name;
    if (e.kind != REC_DIR && e.kind != REC_FILE && e.kind != REC_STAMP) continue;
    std::string path = e.kind == REC_DIR ? e.name : archive_joined(dir, e.name);
    auto m = modes.find(path);
    if (m == modes.end()) continue;
    e.mode_set = true;
    e.mode = m->second->mode;
    used.insert(path);
  }
  for (const ModeLine& m : state.modes) {
    if (used.count(m.path)) continue;
    error->line = m.line;
    return fail(error, "mode for " + shown(m.path) + ", which the package does not install");
  }
  return true;
}

// A line "metadata" anywhere: the tree lines before it keep their links
// too.
bool has_metadata_line(const std::string& text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = trim(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line = trim(line.substr(0, line.size() - 1));
    if (line == "metadata") return true;
    start = end + 1;
  }
  return false;
}

// The records that install nothing, in the order the installer reads
// them at the front.
void put_front_first(std::vector<ManifestLine>* entries) {
  // The product's texts stand first: the installer reads them before it
  // draws the screen, the record's words behind the product's. The default
  // target follows them, where an earlier installer's reading of the words
  // has ended already, and then the requirements, in front of every record
  // that acts: they run before the first change.
  auto front = std::stable_partition(entries->begin(), entries->end(), [](const ManifestLine& e) {
    return is_word(e) || e.kind == REC_TARGET;
  });
  // The licence behind them: it is accepted before any of them runs, but
  // an earlier reader's walk over the requirements ends at the first
  // record of another kind.
  auto requirements = std::stable_partition(
      front, entries->end(), [](const ManifestLine& e) { return e.kind == REC_REQUIRE; });
  auto license = std::stable_partition(requirements, entries->end(),
                                       [](const ManifestLine& e) { return e.kind == REC_LICENSE; });
  // The rollback's words and commands last at the front, the words first:
  // an earlier reader's walk over the licence ends in front of them.
  auto rollback = std::stable_partition(
      license, entries->end(), [](const ManifestLine& e) { return e.kind == REC_ROLLBACK_WORD; });
  auto commands = std::stable_partition(rollback, entries->end(), [](const ManifestLine& e) {
    return e.kind == REC_ROLLBACK_COMMAND;
  });
  // The words of an uninstall behind all of them: an earlier reader takes
  // a record it does not know among the words for the end of the front,
  // and would refuse the default target behind it.
  std::stable_partition(commands, entries->end(), is_uninstall_word);
  auto words = std::stable_partition(entries->begin(), front,
                                     [](const ManifestLine& e) { return e.kind == REC_WORD; });
  std::stable_partition(words, front, is_word);
}

}  // namespace

bool parse_manifest(const std::string& text, std::vector<ManifestLine>* entries,
                    ManifestError* error, const std::string& manifest_path,
                    std::vector<ManifestError>* warnings) {
  RuleState state;
  state.metadata = has_metadata_line(text);
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    number++;
    error->line = number;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a CR LF line end
    for (unsigned char c : line) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        char reason[64];
        snprintf(reason, sizeof reason, "control character 0x%02x in the line", c);
        return fail(error, reason);
      }
    }
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::string directive = directive_of(line);
    std::vector<std::string> words;
    if (takes_rest_of_line(directive))
      words.push_back(directive);
    else if (!split_words(line, &words, &error->reason))
      return false;
    if (directive == "tree") {
      TreeWalk walk{&manifest_path, number, &state, entries, error, warnings, "", "", {}, -1, -1,
                    false};
      if (!parse_tree(words, &walk)) return false;
      continue;
    }
    if (directive == "license") {
      ManifestLine entry{};
      entry.line = number;
      if (!parse_license(words, manifest_path, &state, &entry, error)) return false;
      entries->push_back(entry);
      continue;
    }
    if (directive == "exclude") {
      if (!parse_exclude(words, number, &state, error)) return false;
      continue;
    }
    bool setting;
    if (!parse_setting(words, number, &state, &setting, error)) return false;
    if (setting) continue;
    ManifestLine entry{};
    entry.line = number;
    if (!parse_line(line, words, &state, &entry, error)) return false;
    entries->push_back(entry);
  }
  if (number == 0) error->line = 1;
  if (!check_words(state.words, &error->line, &error->reason)) return false;
  if (!check_uninstall_words(state, error)) return false;
  if (state.rollback_line && !state.recorded) {
    error->line = state.rollback_line;
    return fail(error, "rollback, keep-previous and exec-rollback need the record line");
  }
  if (!check_entries(*entries, error, warnings)) return false;
  if (!apply_settings(state, entries, error)) return false;
  warn_unused_excludes(state, warnings);
  put_front_first(entries);
  return assign_aliases(entries, &error->line, &error->reason);
}
