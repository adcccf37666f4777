// Signed packages as users meet them: keys made by the real mkinstaller,
// packages signed by it and tampered with the way an attacker who knows
// the format would (the digest made to match again), then run as real
// installers into scratch directories that do or do not hold a pin.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/digest.h"
#include "archive/paths.h"
#include "archive/signature.h"
#include "tests/support.h"
#include "tests/tmux.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> PACKER_ENV = {"TZ=UTC0", "SOURCE_DATE_EPOCH=759638100",
                                             "PW=correct horse"};

RunResult mkinstaller(const std::vector<std::string>& args, const std::string& cwd) {
  return run_packer(MKINSTALLER, args, cwd, PACKER_ENV);
}

// Everything under dir but the installer, by its path relative to dir, with
// a file's contents.
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string name = fs::relative(e.path(), dir).string();
    if (name == "setup") continue;
    tree[name] = e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return tree;
}

// The key id a NAME.pub line ends with.
std::string id_in(const std::string& pub) {
  std::string line = pub.substr(0, pub.find('\n'));
  return line.substr(line.rfind(' ') + 1);
}

// bytes with its digest record made to match again: what someone who
// changes a package and knows the format does.
std::string redigested(const std::string& bytes) {
  size_t digest_at = bytes.size() - TRAILER_SIZE - RECORD_HEADER_SIZE;
  DigestStream s;
  digest_stream_begin(&s);
  digest_stream_add(&s, bytes.data(), digest_at);
  uint8_t digest[DIGEST_SIZE];
  digest_stream_end(&s, digest);
  RecordHeader h;
  digest_record_encode(&h, digest);
  return bytes.substr(0, digest_at) + std::string((const char*)h.bytes, RECORD_HEADER_SIZE) +
         bytes.substr(bytes.size() - TRAILER_SIZE);
}

// Two signers' keys without passphrases, and one package built with each
// (and one of the new signer endorsed by the old), and one unsigned.
struct Packages {
  Scratch s;
  std::string old_pub, new_pub, old_id, new_id;
  std::string by_old, by_new, endorsed, unsigned_package;
  Packages() {
    for (const char* name : {"old", "new"}) {
      RunResult k = mkinstaller({"keygen", "-o", name, "--no-passphrase"}, s.dir);
      EXPECT_EQ(k.status, 0) << k.err;
    }
    old_pub = read_file(s.path("old.pub"));
    new_pub = read_file(s.path("new.pub"));
    old_id = id_in(old_pub);
    new_id = id_in(new_pub);
    write_file(s.path("member.dat"), pattern(40000, 5));
    write_file(s.path("manifest"),
               "dir DATA\n"
               "file member.dat MEMBER.DAT\n"
               "dir .\n"
               "exec touch RAN\n");
    by_old = build("by-old", {"--sign", "old.key"});
    by_new = build("by-new", {"--sign", "new.key"});
    endorsed = build("endorsed", {"--sign", "new.key", "--endorsed-by", "old.key"});
    unsigned_package = build("unsigned", {});
  }
  std::string build(const char* out, std::vector<std::string> options) {
    return build_in(MKINSTALLER, s, out, options, PACKER_ENV);
  }
};

// What an installer refused before anything was done leaves: the
// directory as it was, the installer kept, one line on standard error.
void expect_refused(const Scratch& dir, const RunResult& r,
                    const std::map<std::string, std::string>& before) {
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(tree_of(dir.dir) == before) << "nothing was done";
  EXPECT_TRUE(exists(dir.path("setup")));
}

TEST(SignedPackage, ListAndVerifyNameTheSignerAndTheFirstInstallationPinsIt) {
  Packages p;
  RunResult v = mkinstaller({"verify", "by-old"}, p.s.dir);
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "by-old: ok, digest matches, signed by " + p.old_id +
                       ": 10 records, 1 member, 40000 bytes of member data\n");
  v = mkinstaller({"verify", "endorsed"}, p.s.dir);
  EXPECT_NE(v.out.find("signed by " + p.new_id + ", endorsed by " + p.old_id + ":"),
            std::string::npos)
      << v.out;
  RunResult list = mkinstaller({"list", "endorsed"}, p.s.dir);
  EXPECT_NE(list.out.find("  endorsed by " + p.old_id + "\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  signer " + p.new_id + "\n"), std::string::npos) << list.out;

  Scratch dir;
  RunResult r = install_bytes(dir, p.by_old);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("the signer " + p.old_id + " is pinned"), std::string::npos) << r.err;
  auto tree = tree_of(dir.dir);
  EXPECT_TRUE(tree["DATA/MEMBER.DAT"] == pattern(40000, 5));
  EXPECT_TRUE(tree.count("RAN"));
  EXPECT_EQ(tree[PINNED_SIGNER_NAME], p.old_pub) << "the pin is the signer's public key line";

  // The same signer again: an update like any other, the pin as it was.
  write_file(dir.path("DATA/MEMBER.DAT"), "changed");
  r = install_bytes(dir, p.by_old);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.path("DATA/MEMBER.DAT")) == pattern(40000, 5));
  EXPECT_EQ(read_file(dir.path(PINNED_SIGNER_NAME)), p.old_pub);
}

// The uninstaller a signed record package leaves is unsigned, as the
// installation makes it, and its run does not ask the pin: --verify, with
// the directory as --target or without it (from elsewhere), says so and
// exits 0 where it refused it against the pin (or judged the current
// directory's). A copy of it is no longer the installation's own, and
// --verify refuses it as its run does.
TEST(SignedPackage, VerifyOfTheUninstallerAnswersAsItsRunDoes) {
  Packages p;
  write_file(p.s.path("manifest"),
             "product Quor\nversion 1\nrecord\nuninstaller UNINSTALL\n"
             "dir .\nfile member.dat MEMBER.DAT\n");
  Scratch dir, elsewhere;
  ASSERT_EQ(install_bytes(dir, p.build("with-uninstaller", {"--sign", "old.key"})).status, 0);
  const std::string uninstaller = dir.path("UNINSTALL");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{uninstaller, "--verify", "--target", dir.dir},
        std::vector<std::string>{uninstaller, "--verify"}}) {
    RunResult v = run_process(args, elsewhere.dir, INSTALLER_ENV);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out.substr(v.out.find('\n') + 1),
              uninstaller + ": an uninstaller: its run does not ask the pinned signer\n")
        << v.out;
  }
  // A copy of it elsewhere is not the installation's own: the pin refuses
  // it, as it refuses its run.
  const std::string copy = elsewhere.path("UNINSTALL");
  write_file(copy, read_file(uninstaller));
  chmod(copy.c_str(), 0755);
  RunResult v = run_process({copy, "--verify", "--target", dir.dir}, elsewhere.dir, INSTALLER_ENV);
  EXPECT_EQ(v.status, 2) << v.out;
  EXPECT_NE(v.err.find(copy + ": refused here: not signed, but this directory trusts only "),
            std::string::npos)
      << v.err;
  RunResult r = run_process({uninstaller, "--quiet"}, elsewhere.dir, INSTALLER_ENV);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(dir.path("MEMBER.DAT")));
  EXPECT_FALSE(exists(dir.path(PINNED_SIGNER_NAME)));
}

// Who may remove or roll back a signed installation: the installation's
// own uninstaller, standing where it wrote it, or a package the pin
// accepts (as an update: --trust-signer for another signer). An unsigned
// uninstaller that is not the one the installation wrote is refused as an
// unsigned package is, though it names the product and even the
// installation's package.
TEST(SignedPackage, OnlyTheOwnUninstallerOrAPackageThePinAcceptsRemovesOrRollsBack) {
  Packages p;
  const std::string manifest =
      "product Quor\nversion VERSION\nrecord\nuninstaller UNINSTALL\n"
      "dir .\nfile member.dat MEMBER.DAT\n";
  auto build = [&](const char* out, const char* version, std::vector<std::string> options,
                   const std::string& more = "") {
    std::string m = manifest + more;
    m.replace(m.find("VERSION"), 7, version);
    write_file(p.s.path("manifest"), m);
    write_file(p.s.path(out), p.build(out, options));
    chmod(p.s.path(out).c_str(), 0755);
    return p.s.path(out);
  };
  const std::string v1 = build("v1", "1", {"--sign", "old.key"});
  const std::string v2 = build("v2", "2", {"--sign", "old.key"});
  // Foreign packages with a command of their own for the uninstall.
  const std::string evil = "exec-uninstall touch EVIL\n";
  const std::string foreign_unsigned = build("foreign-unsigned", "1", {}, evil);
  const std::string foreign_signed = build("foreign-signed", "1", {"--sign", "new.key"}, evil);
  // An uninstaller the installation did not write: one of an unsigned
  // installation of the same product, given the installed package's
  // digest (its digest record made to match again).
  Scratch other;
  ASSERT_EQ(run_process({foreign_unsigned, "--quiet", "--keep"}, other.dir, INSTALLER_ENV).status,
            0);
  const std::string others = read_file(other.path("UNINSTALL"));
  auto package_of = [](const std::string& dir) {
    const std::string record = read_file(dir + "/.installer-installation-record");
    const size_t at = record.find("\npackage ") + 9;
    return record.substr(at, record.find('\n', at) - at);
  };
  const std::string other_package = package_of(other.dir);
  ASSERT_EQ(other_package.size(), 32u);

  enum { OWN, OWN_COPY, FORGED, OTHER };
  struct Case {
    const char* what;
    int program;  // one of the above, or -1: runner names the file
    const std::string* runner;
    std::vector<std::string> args;
    int status;
    const char* line;  // in standard error, for a refusal
  };
  const Case cases[] = {
      {"the installation's uninstaller", OWN, nullptr, {"--quiet"}, 0, nullptr},
      {"a foreign unsigned installer",
       -1,
       &foreign_unsigned,
       {"--uninstall"},
       2,
       ": not signed, but this directory trusts only "},
      {"a foreign signed installer",
       -1,
       &foreign_signed,
       {"--uninstall"},
       2,
       "; --trust-signer accepts "},
      {"a foreign signed installer, trusted",
       -1,
       &foreign_signed,
       {"--uninstall", "--quiet", "--trust-signer"},
       0,
       nullptr},
      {"a copy of the uninstaller run from elsewhere",
       OWN_COPY,
       nullptr,
       {"--quiet"},
       2,
       ": not the uninstaller this installation wrote, and not signed, but "},
      {"an uninstaller naming the package, in its place",
       FORGED,
       nullptr,
       {"--quiet"},
       2,
       ": not the uninstaller this installation wrote, and not signed, but "},
      {"another installation's uninstaller, in its place",
       OTHER,
       nullptr,
       {"--quiet"},
       2,
       ": not the uninstaller this installation wrote, and not signed, but "},
  };
  for (bool rollback : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (rollback ? ", --rollback" : ""));
      Scratch dir, elsewhere;
      ASSERT_EQ(run_process({v1, "--quiet", "--keep"}, dir.dir, INSTALLER_ENV).status, 0);
      if (rollback) {
        ASSERT_EQ(run_process({v2, "--quiet", "--keep", "--keep-previous"}, dir.dir, INSTALLER_ENV)
                      .status,
                  0);
      }
      const std::string package = package_of(dir.dir);
      std::string program = c.runner ? *c.runner : dir.path("UNINSTALL");
      if (c.program == OWN_COPY) {
        program = elsewhere.path("UNINSTALL");
        write_file(program, read_file(dir.path("UNINSTALL")));
        chmod(program.c_str(), 0755);
      } else if (c.program == FORGED || c.program == OTHER) {
        std::string bytes = others;
        if (c.program == FORGED) {
          // The uninstall-only word's two pieces (21 and 11 digits) made to
          // name the installed package.
          const size_t first = bytes.rfind(other_package.substr(0, 21));
          const size_t second = bytes.find(other_package.substr(21), first + 21);
          ASSERT_NE(first, std::string::npos);
          ASSERT_NE(second, std::string::npos);
          bytes.replace(first, 21, package.substr(0, 21));
          bytes.replace(second, 11, package.substr(21));
          bytes = redigested(bytes);
        }
        write_file(program, bytes);
        chmod(program.c_str(), 0755);
      }
      std::vector<std::string> args = {program, "--target", dir.dir};
      args.insert(args.end(), c.args.begin(), c.args.end());
      // The same run as a rollback: --rollback in place of --uninstall.
      if (rollback) {
        args.erase(std::remove(args.begin(), args.end(), "--uninstall"), args.end());
        args.push_back("--rollback");
      }
      const auto before = tree_of(dir.dir);
      RunResult r = run_process(args, elsewhere.dir, INSTALLER_ENV);
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.line) {
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(tree_of(dir.dir) == before) << "nothing was done";
      } else if (rollback) {
        EXPECT_EQ(read_file(dir.path("MEMBER.DAT")), pattern(40000, 5));
        EXPECT_NE(read_file(dir.path(".installer-installation-record")).find("\nversion 1\n"),
                  std::string::npos);
      } else {
        EXPECT_FALSE(exists(dir.path("MEMBER.DAT")));
        EXPECT_FALSE(exists(dir.path(PINNED_SIGNER_NAME)));
      }
    }
  }
}

// A package signed by the pinned signer, of a given version (none for
// ""), with the member the version's text.
std::string versioned(Packages* p, const char* name, const std::string& version) {
  write_file(p->s.path("manifest"),
             (version.empty() ? "" : "product Pager\nversion " + version + "\n") + "dir .\nfile " +
                 name + ".dat V.DAT\n");
  write_file(p->s.path(std::string(name) + ".dat"), version);
  return build_in(MKINSTALLER, p->s, name, {"--sign", "old.key"}, PACKER_ENV);
}

// The rollback of a signed installation to an older package of the same
// signer: refused before anything is done unless the user allows it. The
// version goes beside the pin, which stays the one public key line that
// every installer that knows pins reads.
TEST(SignedPackage, AnOlderVersionIsRefusedUnlessAllowedAndThePinStaysReadable) {
  Packages p;
  std::string v2 = versioned(&p, "v2", "2.10"), v1 = versioned(&p, "v1", "2.9"),
              rc = versioned(&p, "rc", "2.10~rc1"), none = versioned(&p, "none", "");
  struct Step {
    const char* what;
    const std::string* bytes;
    std::vector<std::string> options;
    int status;
    const char* says;       // on standard error, or "" for nothing
    const char* recorded;   // the version recorded afterwards
    const char* installed;  // V.DAT afterwards
  } steps[] = {
      {"the first signed installation records its version", &v2, {}, 0, "", "2.10", "2.10"},
      {"an older version is refused",
       &v1,
       {},
       2,
       "version 2.9 is older than version 2.10, installed here (.installer-pinned-version); "
       "--allow-downgrade installs it",
       "2.10",
       "2.10"},
      {"a release candidate of the installed version is older too",
       &rc,
       {},
       2,
       "version 2.10~rc1 is older",
       "2.10",
       "2.10"},
      {"a package without a version is not compared", &none, {}, 0, "", "2.10", ""},
      {"--allow-downgrade installs the older one and records it",
       &v1,
       {"--allow-downgrade"},
       0,
       "--allow-downgrade: version 2.10, installed here, goes back to 2.9",
       "2.9",
       "2.9"},
      {"a newer one installs", &v2, {}, 0, "", "2.10", "2.10"},
      {"the same one installs", &v2, {}, 0, "", "2.10", "2.10"},
  };
  Scratch dir;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    auto before = tree_of(dir.dir);
    // A new file: the one a refusal kept may still be busy as a program.
    unlink(dir.path("setup").c_str());
    write_file(dir.path("setup"), *step.bytes);
    chmod(dir.path("setup").c_str(), 0755);
    std::vector<std::string> argv = {dir.path("setup")};
    argv.insert(argv.end(), step.options.begin(), step.options.end());
    RunResult r = run_process(argv, dir.dir, {"TZ=UTC0", "COMSPEC"});
    if (step.status == 2) {
      expect_refused(dir, r, before);
    } else {
      EXPECT_EQ(r.status, step.status) << r.err;
    }
    if (*step.says) {
      EXPECT_NE(r.err.find(step.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(dir.path(PINNED_VERSION_NAME)), std::string(step.recorded) + "\n");
    EXPECT_EQ(read_file(dir.path("V.DAT")), step.installed);
    // Byte for byte the line an installer that knows no versions reads.
    EXPECT_EQ(read_file(dir.path(PINNED_SIGNER_NAME)), p.old_pub);
  }
  // Unsigned, nothing vouches for a version: nothing is recorded.
  Scratch fresh;
  write_file(p.s.path("manifest"), "version 1\ndir .\nfile v1.dat V.DAT\n");
  std::string unsigned_v1 = build_in(MKINSTALLER, p.s, "u", {}, PACKER_ENV);
  ASSERT_EQ(install_bytes(fresh, unsigned_v1).status, 0);
  EXPECT_FALSE(exists(fresh.path(PINNED_VERSION_NAME)));
}

TEST(SignedPackage, AFlippedByteAnywhereInFrontOfTheSignatureIsADamagedPackage) {
  Packages p;
  const std::string& good = p.endorsed;
  std::vector<FoundRecord> f = records_of(p.s.path("endorsed"));
  // dir, file, dir, exec, five endorsement and five signature records, digest
  ASSERT_EQ(f.size(), 15u);
  ASSERT_EQ(f[4].kind(), REC_ENDORSEMENT);
  ASSERT_EQ(f[9].kind(), REC_SIGNATURE);
  const uint64_t member = f[1].offset, exec = f[3].offset, endorsement = f[4].offset,
                 signature = f[9].offset;
  auto flipped = [&](uint64_t at) {
    std::string b = good;
    b[at] = (char)(b[at] ^ 0x20);
    return redigested(b);
  };
  uint64_t shoff = 0;
  for (int i = 7; i >= 0; i--) shoff = (shoff << 8) | (unsigned char)good[0x28 + i];
  struct Case {
    const char* what;
    std::string bytes;
    std::string says;
  };
  const std::string mismatch =
      "damaged package at offset " + std::to_string(signature) + ": the signature does not match";
  const Case cases[] = {
      // A byte the loader never reads (section 1's header), so that the
      // damaged program still starts and checks itself.
      {"a byte of the image", flipped(shoff + 64), mismatch},
      {"a byte of the member data", flipped(member + RECORD_HEADER_SIZE + 20000), mismatch},
      {"a byte of the member's date", flipped(member + DATE_OFFSET), mismatch},
      {"a byte of the command text", flipped(exec + NAME_OFFSET + 3), mismatch},
      {"a byte of the endorser's key", flipped(endorsement + NAME_OFFSET + 5),
       "damaged package at offset " + std::to_string(endorsement) +
           ": the endorsement does not match the signer's key"},
      // The endorsement names the signer's key, and is checked first.
      {"a byte of the signer's key", flipped(signature + NAME_OFFSET + 5),
       "damaged package at offset " + std::to_string(endorsement) +
           ": the endorsement does not match the signer's key"},
      {"a byte of the signature", flipped(signature + 3 * RECORD_HEADER_SIZE + NAME_OFFSET),
       mismatch},
      {"a signature record's padding",
       flipped(signature + 4 * RECORD_HEADER_SIZE + RECORD_HEADER_SIZE - 2),
       "signature record: the bytes after its payload are not zero"},
      {"a signature block cut to four records",
       redigested(good.substr(0, signature + 4 * RECORD_HEADER_SIZE) +
                  good.substr(good.size() - TRAILER_SIZE - RECORD_HEADER_SIZE)),
       "signature block cut short: 4 of its 5 records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    write_file(dir.path("copy"), c.bytes);
    RunResult v = mkinstaller({"verify", "copy"}, dir.dir);
    EXPECT_EQ(v.status, 2);
    EXPECT_EQ(v.out, "");
    fs::remove(dir.path("copy"));
    RunResult r = install_bytes(dir, c.bytes);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    expect_refused(dir, r, {});
  }
}

// An update into a directory whose pin names one signer, by kind of
// package: accepted and the pin moved, accepted as it is, or refused.
TEST(SignedPackage, APinnedDirectoryTakesItsSignerAnEndorsedOneOrOneTheUserTrusts) {
  Packages p;
  // The signature records removed, the trailer and the digest fixed: what
  // is left is a whole unsigned package.
  std::vector<FoundRecord> f = records_of(p.s.path("by-old"));
  ASSERT_EQ(f[4].kind(), REC_SIGNATURE);
  std::string stripped =
      redigested(p.by_old.substr(0, f[4].offset) +
                 p.by_old.substr(p.by_old.size() - TRAILER_SIZE - RECORD_HEADER_SIZE));
  struct Case {
    const char* what;
    const std::string* bytes;
    std::vector<std::string> options;
    int status;
    std::string says;              // on standard error
    const std::string* pin_after;  // nullptr: refused, the pin as it was
  };
  const Case cases[] = {
      {"another signer",
       &p.by_new,
       {},
       2,
       "signed by " + p.new_id + ", but this directory trusts only " + p.old_id,
       nullptr},
      {"an unsigned package",
       &p.unsigned_package,
       {},
       2,
       "not signed, but this directory trusts only " + p.old_id,
       nullptr},
      {"the signature records removed",
       &stripped,
       {},
       2,
       "not signed, but this directory trusts only " + p.old_id,
       nullptr},
      {"an unsigned package under --trust-signer",
       &p.unsigned_package,
       {"--trust-signer"},
       2,
       "not signed, but this directory trusts only " + p.old_id,
       nullptr},
      {"another signer endorsed by the pinned one",
       &p.endorsed,
       {},
       0,
       "the pinned signer moves from " + p.old_id + " to " + p.new_id,
       &p.new_pub},
      {"another signer under --trust-signer",
       &p.by_new,
       {"--trust-signer"},
       0,
       "--trust-signer: the pinned signer moves from " + p.old_id + " to " + p.new_id,
       &p.new_pub},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    ASSERT_EQ(install_bytes(dir, p.by_old).status, 0);
    write_file(dir.path("DATA/MEMBER.DAT"), "the user's");
    auto before = tree_of(dir.dir);
    write_file(dir.path("setup"), *c.bytes);
    chmod(dir.path("setup").c_str(), 0755);
    std::vector<std::string> argv = {dir.path("setup")};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    RunResult r = run_process(argv, dir.dir, {"TZ=UTC0", "COMSPEC"});
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.bytes == &p.unsigned_package || c.bytes == &stripped) {
      // Only the pin's going lets it in: the line names the pin by its full
      // path and says what removing it gives up.
      std::string pin = fs::canonical(dir.dir).string() + "/" + PINNED_SIGNER_NAME;
      EXPECT_NE(
          r.err.find(" (" + std::string(PINNED_SIGNER_NAME) + "); to install it, remove " + pin +
                     ": the directory then takes packages of any signer or none, until a "
                     "signed one pins its signer again; "),
          std::string::npos)
          << r.err;
    }
    if (!c.pin_after) {
      expect_refused(dir, r, before);
      if (c.bytes != &p.unsigned_package && c.bytes != &stripped) {
        EXPECT_NE(r.err.find("--trust-signer accepts " + p.new_id), std::string::npos);
      }
      continue;
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(read_file(dir.path(PINNED_SIGNER_NAME)), *c.pin_after);
    EXPECT_TRUE(read_file(dir.path("DATA/MEMBER.DAT")) == pattern(40000, 5));
  }

  // Where no signer is pinned, the package installs as it always did: the
  // stripped one unpinned, the endorsed one pinning its signer.
  Scratch fresh;
  ASSERT_EQ(install_bytes(fresh, stripped).status, 0);
  EXPECT_FALSE(exists(fresh.path(PINNED_SIGNER_NAME)));
  ASSERT_EQ(install_bytes(fresh, p.endorsed).status, 0);
  EXPECT_EQ(read_file(fresh.path(PINNED_SIGNER_NAME)), p.new_pub);
}

// A package that would write its own key into the pin (a long member
// name is long enough to name it) is damaged, pinned directory or not.
TEST(SignedPackage, APackageThatNamesThePinIsDamaged) {
  Packages p;
  Records r;
  put(&r, REC_DIR, ".");
  put_long(&r, PINNED_SIGNER_NAME);
  put(&r, REC_FILE, "PIN", PACKED_TIME, PACKED_DATE, p.new_pub);
  write_installer(p.s.path("naming"), r);
  std::string naming = read_file(p.s.path("naming"));
  Scratch dir;
  ASSERT_EQ(install_bytes(dir, p.by_old).status, 0);
  auto before = tree_of(dir.dir);
  RunResult run = install_bytes(dir, naming);
  EXPECT_NE(run.err.find("long path names a file the installer keeps for itself"),
            std::string::npos)
      << run.err;
  expect_refused(dir, run, before);
  EXPECT_EQ(read_file(dir.path(PINNED_SIGNER_NAME)), p.old_pub);
  // The packer refuses to write one.
  write_file(p.s.path("pin.manifest"), "dir .\nfile new.pub .installer-pinned-signer\n");
  RunResult b = mkinstaller({"build", "-o", "x", "--stub", stub_path(), "pin.manifest"}, p.s.dir);
  EXPECT_EQ(b.status, 2);
  EXPECT_NE(b.err.find("names a file the installer keeps for itself"), std::string::npos) << b.err;
}

TEST(SignedPackage, VerifyOnTheInstallerSaysWhetherThePinAcceptsIt) {
  Packages p;
  Scratch dir;
  ASSERT_EQ(install_bytes(dir, p.by_old).status, 0);
  struct Case {
    const std::string* bytes;
    std::vector<std::string> options;
    int status;
    std::string says;  // on standard output, or standard error when refused
  };
  const Case cases[] = {
      {&p.by_old, {}, 0, "accepted here: signed by the pinned signer " + p.old_id},
      {&p.endorsed,
       {},
       0,
       "accepted here: the pinned signer " + p.old_id + " endorsed " + p.new_id},
      {&p.by_new, {}, 2, "refused here: signed by " + p.new_id},
      {&p.by_new, {"--trust-signer"}, 0, "accepted here under --trust-signer"},
      {&p.unsigned_package, {}, 2, "refused here: not signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    // A new file each time: the last run's may still be busy for a moment.
    fs::remove(dir.path("setup"));
    write_file(dir.path("setup"), *c.bytes);
    chmod(dir.path("setup").c_str(), 0755);
    std::vector<std::string> argv = {dir.path("setup"), "--verify"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    RunResult r = run_process(argv, dir.dir, {"TZ=UTC0"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((c.status ? r.err : r.out).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_EQ(read_file(dir.path(PINNED_SIGNER_NAME)), p.old_pub) << "--verify changes nothing";
  }
  // With --target, the target's pin speaks, and nothing is made there.
  Scratch elsewhere;
  write_file(elsewhere.path("setup"), p.by_new);
  chmod(elsewhere.path("setup").c_str(), 0755);
  RunResult t = run_process({elsewhere.path("setup"), "--verify", "--target", dir.dir},
                            elsewhere.dir, {"TZ=UTC0"});
  EXPECT_EQ(t.status, 2);
  EXPECT_NE(t.err.find("refused here: signed by " + p.new_id), std::string::npos) << t.err;
  t = run_process({elsewhere.path("setup"), "--verify", "--target", elsewhere.path("NEW")},
                  elsewhere.dir, {"TZ=UTC0"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("installing here pins " + p.new_id), std::string::npos) << t.out;
  EXPECT_FALSE(exists(elsewhere.path("NEW")));

  // Where nothing is pinned, it says what an installation would pin.
  Scratch fresh;
  write_file(fresh.path("setup"), p.by_new);
  chmod(fresh.path("setup").c_str(), 0755);
  RunResult r = run_process({fresh.path("setup"), "--verify"}, fresh.dir, {"TZ=UTC0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("installing here pins " + p.new_id), std::string::npos) << r.out;
  EXPECT_FALSE(exists(fresh.path(PINNED_SIGNER_NAME)));
}

// A pin that is no public key line, or no file, holds up every signer but
// the one the user trusts explicitly.
TEST(SignedPackage, AnUnreadablePinRefusesUnlessTheUserTrustsTheSigner) {
  Packages p;
  struct Case {
    const char* what;
    std::function<void(const Scratch&)> make;
    const char* says;
  };
  const Case cases[] = {
      {"a damaged line",
       [](const Scratch& d) { write_file(d.path(PINNED_SIGNER_NAME), "installer-signer x\n"); },
       "no public key line"},
      {"a key whose id does not match",
       [&](const Scratch& d) {
         std::string line = p.old_pub;
         line[line.size() - 2] = line[line.size() - 2] == '0' ? '1' : '0';
         write_file(d.path(PINNED_SIGNER_NAME), line);
       },
       "the key id does not match the key"},
      {"a symbolic link to the right key",
       [&](const Scratch& d) {
         write_file(d.path("elsewhere"), p.old_pub);
         fs::create_symlink("elsewhere", d.path(PINNED_SIGNER_NAME));
       },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch dir;
    c.make(dir);
    auto before = tree_of(dir.dir);
    RunResult r = install_bytes(dir, p.by_old);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    expect_refused(dir, r, before);
    RunResult trusted = run_process({dir.path("setup"), "--trust-signer"}, dir.dir, {"TZ=UTC0"});
    EXPECT_EQ(trusted.status, 0) << trusted.err;
    EXPECT_EQ(read_file(dir.path(PINNED_SIGNER_NAME)), p.old_pub);
    EXPECT_FALSE(fs::is_symlink(dir.path(PINNED_SIGNER_NAME)));
  }
}

TEST(SigningKeys, VerifyKeyExitsZeroOnlyForThePackagesOwnSigner) {
  Packages p;
  write_file(p.s.path("garbage.pub"), "not a key\n");
  struct Case {
    const char* file;
    const char* key;
    int status;
    std::string says;  // on standard error; "" for none
  };
  const Case cases[] = {
      {"by-old", "old.pub", 0, ""},
      {"endorsed", "new.pub", 0, ""},
      {"by-new", "old.pub", 2, "by-new: signed by " + p.new_id + ", not by " + p.old_id},
      {"endorsed", "old.pub", 2, "endorsed: signed by " + p.new_id + ", not by " + p.old_id},
      {"unsigned", "old.pub", 2, "unsigned: not signed, so not by " + p.old_id},
      {"by-old", "garbage.pub", 2, "garbage.pub: no public key line"},
      {"by-old", "old.key", 2, "old.key: no public key line"},
      {"by-old", "missing.pub", 1, "missing.pub: cannot read: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.key);
    RunResult r = mkinstaller({"verify", "--key", c.key, c.file}, p.s.dir);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.says.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
}

TEST(SigningKeys, APassphraseFromTheEnvironmentProtectsTheSecretKey) {
  Scratch s;
  RunResult k = mkinstaller({"keygen", "-o", "signer", "--passphrase-env", "PW"}, s.dir);
  ASSERT_EQ(k.status, 0) << k.err;
  EXPECT_EQ(mode_of(s.path("signer.key")) & 0777, 0600u);
  EXPECT_EQ(mode_of(s.path("signer.pub")) & 0777, 0644u);
  std::string secret = read_file(s.path("signer.key"));
  EXPECT_EQ(secret.find(" plain "), std::string::npos) << "no seed in the clear";
  EXPECT_NE(k.out.find(id_in(read_file(s.path("signer.pub")))), std::string::npos) << k.out;

  write_file(s.path("A.TXT"), "a\n");
  write_file(s.path("manifest"), "dir .\nfile A.TXT\n");
  RunResult b = mkinstaller({"build", "-o", "setup", "--stub", stub_path(), "--sign", "signer.key",
                             "--passphrase-env", "PW", "manifest"},
                            s.dir);
  ASSERT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(mkinstaller({"verify", "--key", "signer.pub", "setup"}, s.dir).status, 0);

  struct Case {
    const char* what;
    std::vector<std::string> args;  // after build -o bad --stub STUB --sign signer.key
    std::vector<std::string> env;
    const char* says;
  };
  const Case cases[] = {
      {"a wrong passphrase",
       {"--passphrase-env", "WRONG"},
       {"WRONG=horse"},
       "signer.key: the passphrase is wrong"},
      {"an unset variable", {"--passphrase-env", "UNSET"}, {}, "the variable is not set"},
      {"--no-passphrase", {"--no-passphrase"}, {}, "is protected by a passphrase"},
      {"no terminal to ask on", {}, {}, "no terminal to ask the passphrase on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"build",     "-o",     "bad",       "--stub",
                                     stub_path(), "--sign", "signer.key"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("manifest");
    std::vector<std::string> env = PACKER_ENV;
    env.insert(env.end(), c.env.begin(), c.env.end());
    RunResult r = run_packer(MKINSTALLER, args, s.dir, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(exists(s.path("bad")));
  }

  // A secret key that others may read still signs, with a warning.
  chmod(s.path("signer.key").c_str(), 0644);
  b = mkinstaller({"build", "-o", "setup", "--stub", stub_path(), "--sign", "signer.key",
                   "--passphrase-env", "PW", "manifest"},
                  s.dir);
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_NE(b.err.find("signer.key: warning: others than its owner may read it (mode 0644)"),
            std::string::npos)
      << b.err;

  // A key is never replaced.
  k = mkinstaller({"keygen", "-o", "signer", "--no-passphrase"}, s.dir);
  EXPECT_EQ(k.status, 2);
  EXPECT_NE(k.err.find("signer.key: exists already"), std::string::npos) << k.err;
  EXPECT_EQ(read_file(s.path("signer.key")), secret);
}

// A key hand-over between two protected keys, unattended: each key's
// passphrase from a variable of its own, or, as before, one variable for
// both.
TEST(SigningKeys, TheEndorsersPassphraseComesFromAVariableOfItsOwn) {
  Scratch s;
  const std::vector<std::string> env = {"TZ=UTC0", "SOURCE_DATE_EPOCH=759638100", "NEWPW=new horse",
                                        "OLDPW=old battery"};
  for (auto [name, var] : {std::pair{"new", "NEWPW"}, {"old", "OLDPW"}, {"same", "NEWPW"}}) {
    RunResult k =
        run_packer(MKINSTALLER, {"keygen", "-o", name, "--passphrase-env", var}, s.dir, env);
    ASSERT_EQ(k.status, 0) << k.err;
  }
  write_file(s.path("A.TXT"), "a\n");
  write_file(s.path("manifest"), "dir .\nfile A.TXT\n");
  std::string old_id = id_in(read_file(s.path("old.pub")));
  struct Case {
    std::vector<std::string> args;  // after build -o setup --stub STUB --sign new.key
    int status;
    std::string says;  // on standard error, or in the verify line
  };
  const Case cases[] = {
      {{"--endorsed-by", "old.key", "--passphrase-env", "NEWPW", "--endorser-passphrase-env",
        "OLDPW"},
       0,
       "endorsed by " + old_id},
      // The order of the options does not matter.
      {{"--endorser-passphrase-env", "OLDPW", "--endorsed-by", "old.key", "--passphrase-env",
        "NEWPW"},
       0,
       "endorsed by " + old_id},
      // One variable alone is for both keys, as it always was.
      {{"--endorsed-by", "same.key", "--passphrase-env", "NEWPW"}, 0, "endorsed by "},
      {{"--endorsed-by", "old.key", "--passphrase-env", "NEWPW"},
       2,
       "old.key: the passphrase is wrong"},
      {{"--endorsed-by", "old.key", "--passphrase-env", "OLDPW", "--endorser-passphrase-env",
        "NEWPW"},
       2,
       "new.key: the passphrase is wrong"},
      // The signing key's passphrase still comes from the terminal, or
      // nowhere with --no-passphrase.
      {{"--endorsed-by", "old.key", "--endorser-passphrase-env", "OLDPW"},
       2,
       "no terminal to ask the passphrase on"},
      {{"--endorsed-by", "old.key", "--no-passphrase", "--endorser-passphrase-env", "OLDPW"},
       2,
       "new.key: is protected by a passphrase"},
      {{"--endorser-passphrase-env", "OLDPW"},
       2,
       "--endorser-passphrase-env is for the key of --endorsed-by; give --endorsed-by KEY"},
      {{"--endorsed-by", "old.key", "--passphrase-env", "NEWPW", "--endorser-passphrase-env",
        "UNSET"},
       2,
       "the variable is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[c.args.size() - 1]);
    std::filesystem::remove(s.path("setup"));
    std::vector<std::string> args = {"build",     "-o",     "setup",  "--stub",
                                     stub_path(), "--sign", "new.key"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("manifest");
    RunResult r = run_packer(MKINSTALLER, args, s.dir, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
      EXPECT_FALSE(exists(s.path("setup")));
      continue;
    }
    RunResult v = run_packer(MKINSTALLER, {"verify", "setup"}, s.dir, env);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.out.find(c.says), std::string::npos) << v.out;
  }
}

// The passphrase typed on a real terminal: asked twice by keygen, once by
// build, never echoed.
TEST(SigningKeys, ThePassphraseIsAskedOnTheTerminalWithoutEcho) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  Scratch s, tools;
  write_file(s.path("A.TXT"), "a\n");
  write_file(s.path("manifest"), "dir .\nfile A.TXT\n");
  struct Step {
    std::string command;  // run in s.dir on the terminal
    std::vector<const char*> prompts;
  };
  const Step steps[] = {
      {std::string(MKINSTALLER) + " keygen -o typed",
       {"Passphrase for the new key:", "The same passphrase again:"}},
      {std::string(MKINSTALLER) + " build -o setup --stub " + sh_quoted(stub_path()) +
           " --sign typed.key manifest",
       {"Passphrase for typed.key:"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    TmuxTerminal terminal;
    std::string status = tools.path("status");
    fs::remove(status);
    ASSERT_EQ(terminal.start(80, 25,
                             "cd " + sh_quoted(s.dir) + " && " + step.command + "; echo $? > " +
                                 sh_quoted(status) + "; sleep 600"),
              0);
    for (const char* prompt : step.prompts) {
      bool asked = wait_on_terminal([&] {
        for (const std::string& row : terminal.capture().rows)
          if (row.find(prompt) != std::string::npos) return true;
        return false;
      });
      ASSERT_TRUE(asked) << prompt;
      terminal.keys("tr0ub4dor");
      terminal.keys("Enter");
    }
    ASSERT_TRUE(wait_on_terminal([&] { return exists(status); }));
    EXPECT_EQ(read_file(status), "0\n");
    for (const std::string& row : terminal.capture().rows)
      EXPECT_EQ(row.find("tr0ub4dor"), std::string::npos) << row;
  }
  // Ctrl-C at the prompt: no key, and the terminal echoes again.
  TmuxTerminal terminal;
  std::string status = tools.path("status"), modes = tools.path("modes");
  fs::remove(status);
  ASSERT_EQ(terminal.start(80, 25,
                           "cd " + sh_quoted(s.dir) + " && " + MKINSTALLER +
                               " keygen -o stopped; echo $? > " + sh_quoted(status) +
                               "; stty -a > " + sh_quoted(modes) + "; sleep 600"),
            0);
  ASSERT_TRUE(wait_on_terminal([&] {
    return terminal.capture().rows[0].find("Passphrase for the new key:") != std::string::npos;
  }));
  terminal.keys("C-c");
  ASSERT_TRUE(wait_on_terminal([&] { return exists(modes) && !read_file(modes).empty(); }));
  EXPECT_EQ(read_file(status), "130\n");
  std::string stty = " " + read_file(modes);
  EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
  EXPECT_FALSE(exists(s.path("stopped.key")));

  // The key is the one the typed passphrase opens.
  RunResult b = run_packer(MKINSTALLER,
                           {"build", "-o", "again", "--stub", stub_path(), "--sign", "typed.key",
                            "--passphrase-env", "TYPED", "manifest"},
                           s.dir, {"TYPED=tr0ub4dor"});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(run_packer(MKINSTALLER, {"verify", "--key", "typed.pub", "setup"}, s.dir, {}).status,
            0);
}

}  // namespace
