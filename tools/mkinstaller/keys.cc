/*
 * Makes Ed25519 key pairs, writes them as one-line text files and reads them back. A new secret
 * key is reduced to its seed, which goes into the line as it is or sealed under a key derived from
 * a passphrase. Reading takes the steps backwards, rebuilds the pair from the seed and compares
 * its id with the one in the line. Both start libsodium first. Helpers that return an exit status
 * have already reported the failure, so callers just pass it on; deriving a key and writing a file
 * leave the report to the caller.
 */
#include "tools/mkinstaller/keys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "archive/paths.h"
#include "platform/file.h"
#include "platform/passphrase.h"
#include "platform/process.h"
#include "tools/mkinstaller/report.h"

namespace {

// These words are both written into key files and matched when reading them, so changing one makes
// the existing key files unreadable.
constexpr char SECRET_KEY_WORD[] = "installer-secret-key";
constexpr char KEY_KIND_WORD[] = "ed25519";
constexpr char PLAIN_WORD[] = "plain";
constexpr char PWHASH_WORD[] = "argon2id13";
constexpr size_t SEED_SIZE = crypto_sign_SEEDBYTES;
constexpr size_t BOX_SIZE = crypto_secretbox_MACBYTES + SEED_SIZE;
// A key file is one short line: anything much longer is no key file.
constexpr size_t KEY_FILE_MAX = 1024;
// What a key file may ask of the derivation: at most the library's
// "sensitive" limits, so that a damaged or hostile file cannot make the
// packer work for hours or take all memory.
constexpr unsigned long long OPSLIMIT_MAX = crypto_pwhash_OPSLIMIT_SENSITIVE;
constexpr size_t MEMLIMIT_MAX = crypto_pwhash_MEMLIMIT_SENSITIVE;

// The key file format and keys.h fix these sizes as plain numbers; a library with other sizes
// would no longer fit the buffers or the format, so the build stops instead.
static_assert(SEED_SIZE == 32);
static_assert(SIGNER_KEY_SIZE == crypto_sign_PUBLICKEYBYTES);
static_assert(sizeof(SigningKey::secret) == crypto_sign_SECRETKEYBYTES);

// A passphrase, wiped when it goes.
struct Secret {
  // The wipe is in the destructor so that every early return in the functions below has it. The
  // text of a secret key file is held in a Secret as well, since the plain form contains the seed.
  std::string text;
  ~Secret() {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

// A passphrase the terminal did not give: interrupted, ended, or no
// terminal at all. The exit status.
int secret_unread(const std::string& path, bool making) {
  // The cause is read from errno, so this must come straight after the failed read, with no call
  // between. An interrupt gives 128 plus the signal, 130 for SIGINT; errno 0 means that the input
  // ended.
  if (errno == EINTR && interrupt_signal()) {
    report("interrupted by %s; %s", signal_name(interrupt_signal()), path.c_str());
    return 128 + interrupt_signal();
  }
  if (errno == 0)
    report("%s: the terminal ended before the passphrase did", path.c_str());
  else
    report("%s: no terminal to ask the passphrase on (%s); give --passphrase-env VAR%s",
           path.c_str(), strerror(errno), making ? " or --no-passphrase" : "");
  return EXIT_BAD_INPUT;
}

int start_library() {
  if (sodium_init() < 0) {
    report("the cryptographic library cannot start");
    return EXIT_SYSTEM_ERROR;
  }
  return 0;
}

bool decimal(const std::string& text, unsigned long long max, unsigned long long* value) {
  // Nineteen digits at most keep the sum from overflowing: nineteen nines are below 2 to the 64th,
  // about 1.8 times 10 to the 19th. The value may have been written even when the result is false.
  if (text.empty() || text.size() > 19) return false;
  *value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + (unsigned long long)(c - '0');
  }
  return *value <= max;
}

// The passphrase from where source says, for path; prompt asks for it on
// the terminal, again (when given) for a second time to compare. 0, or the
// exit status, reported.
int passphrase_of(const PassphraseSource& source, const std::string& path, const char* prompt,
                  const char* again, Secret* secret) {
  // again is given only for a new key, and so also picks the hints about --no-passphrase. A
  // passphrase from the environment is taken without a second one to compare; an empty one is
  // refused from either source.
  if (!source.env.empty()) {
    const char* value = getenv(source.env.c_str());
    if (!value || !*value) {
      report("%s: --passphrase-env %s: the variable is %s", path.c_str(), source.env.c_str(),
             value ? "empty" : "not set");
      return EXIT_BAD_INPUT;
    }
    secret->text = value;
    return 0;
  }
  if (terminal_read_secret(prompt, &secret->text) != 0)
    return secret_unread(path, again != nullptr);
  if (secret->text.empty()) {
    report("%s: an empty passphrase%s", path.c_str(),
           again ? "; --no-passphrase makes a key without one" : "");
    return EXIT_BAD_INPUT;
  }
  if (!again) return 0;
  Secret second;
  // An interrupt or the end of the input at the second prompt is told as
  // such, not as a passphrase that differs.
  if (terminal_read_secret(again, &second.text) != 0) return secret_unread(path, true);
  if (second.text != secret->text) {
    report("%s: the two passphrases differ; no key made", path.c_str());
    return EXIT_BAD_INPUT;
  }
  return 0;
}

// The key that protects a seed, from the passphrase.
int derive_box_key(const Secret& passphrase, const uint8_t* salt, unsigned long long opslimit,
                   size_t memlimit, uint8_t* box_key) {
  return crypto_pwhash(box_key, crypto_secretbox_KEYBYTES, passphrase.text.data(),
                       passphrase.text.size(), salt, opslimit, memlimit,
                       crypto_pwhash_ALG_ARGON2ID13);
}

// Writes text to a new file at path with mode, synced; the file must not
// exist. 0, or -1 with errno kept.
int write_new_file(const std::string& path, const std::string& text, unsigned mode) {
  // The text goes to a temporary beside the target, so that the rename stays in one file system
  // and path never names a half-written file. The process id keeps two runs from sharing a
  // temporary.
  std::string temporary = path + "." + std::to_string(process_id()) + ".tmp";
  int handle = create_temporary(DIR_HERE, temporary.c_str(), mode);
  if (handle < 0) return -1;
  int error = 0;
  // The mode is cut by the umask at creation; the secret key's 0600 is set
  // as it is, and the public key's 0644 as well.
  if (file_set_mode(handle, mode) != 0 || file_write(handle, text.data(), text.size()) < 0 ||
      file_sync(handle) != 0)
    error = errno;
  if (file_close(handle) != 0 && !error) error = errno;
  if (!error && path_rename_new(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error) {
    // Deleting may change errno, so the saved error is put back after it.
    path_delete(temporary.c_str());
    errno = error;
    return -1;
  }
  return 0;
}

int read_small_file(const std::string& path, const char* what, std::string* text,
                    unsigned* mode = nullptr) {
  int handle = file_open_read(path.c_str());
  PathStat st;
  if (handle < 0 || file_stat(handle, &st) != 0) {
    report("%s: cannot read: %s", path.c_str(), strerror(errno));
    if (handle >= 0) file_close(handle);
    return EXIT_SYSTEM_ERROR;
  }
  if (st.kind != STAT_FILE) {
    file_close(handle);
    report("%s: is not a regular file; give a %s", path.c_str(), what);
    return EXIT_BAD_INPUT;
  }
  if (mode) *mode = st.mode;
  // One byte more than the limit is asked for, so that a file too long is told from one that just
  // fits: 1024 bytes pass, 1025 are refused.
  text->resize(KEY_FILE_MAX + 1);
  long long n = file_read(handle, text->data(), text->size());
  int error = errno;
  file_close(handle);
  if (n < 0) {
    report("%s: cannot read: %s", path.c_str(), strerror(error));
    return EXIT_SYSTEM_ERROR;
  }
  if ((size_t)n > KEY_FILE_MAX) {
    report("%s: longer than a %s", path.c_str(), what);
    return EXIT_BAD_INPUT;
  }
  text->resize((size_t)n);
  return 0;
}

}  // namespace

int make_key_pair(const std::string& name, const PassphraseSource& passphrase) {
  if (int status = start_library()) return status;
  std::string key_path = name + ".key", pub_path = name + ".pub";
  for (const std::string& path : {key_path, pub_path}) {
    if (path_exists(path.c_str())) {
      report("%s: exists already; a key is never replaced (remove it first)", path.c_str());
      return EXIT_BAD_INPUT;
    }
  }
  Secret secret;
  if (!passphrase.none)
    if (int status = passphrase_of(passphrase, key_path, "Passphrase for the new key: ",
                                   "The same passphrase again: ", &secret))
      return status;
  uint8_t public_key[SIGNER_KEY_SIZE], secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(public_key, secret_key);
  uint8_t seed[SEED_SIZE];
  // The seed is enough: the public key and the 64-byte secret key are computed from it again on
  // reading, so the longer form is wiped at once.
  crypto_sign_ed25519_sk_to_seed(seed, secret_key);
  sodium_memzero(secret_key, sizeof secret_key);
  KeyId id = key_id(public_key);
  std::string line = std::string(SECRET_KEY_WORD) + " " + KEY_KIND_WORD + " " + id.text + " ";
  if (passphrase.none) {
    line += std::string(PLAIN_WORD) + " " + hex_text(seed, sizeof seed);
  } else {
    uint8_t salt[crypto_pwhash_SALTBYTES], nonce[crypto_secretbox_NONCEBYTES];
    uint8_t box_key[crypto_secretbox_KEYBYTES], box[BOX_SIZE];
    randombytes_buf(salt, sizeof salt);
    randombytes_buf(nonce, sizeof nonce);
    // The limits and the salt go into the line, because only the same values derive the same key
    // again. A change here therefore affects new keys only, but must stay within the bounds that
    // read_secret_key accepts.
    unsigned long long opslimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
    size_t memlimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (derive_box_key(secret, salt, opslimit, memlimit, box_key) != 0) {
      sodium_memzero(seed, sizeof seed);
      report("%s: cannot derive a key from the passphrase: %s", key_path.c_str(), strerror(ENOMEM));
      return EXIT_SYSTEM_ERROR;
    }
    crypto_secretbox_easy(box, seed, sizeof seed, nonce, box_key);
    sodium_memzero(box_key, sizeof box_key);
    line += std::string(PWHASH_WORD) + " " + std::to_string(opslimit) + " " +
            std::to_string(memlimit) + " " + hex_text(salt, sizeof salt) + " " +
            hex_text(nonce, sizeof nonce) + " " + hex_text(box, sizeof box);
  }
  sodium_memzero(seed, sizeof seed);
  line += "\n";
  int rc = write_new_file(key_path, line, 0600);
  // In the plain form the line contains the seed, so it is wiped whether or not the write
  // succeeded.
  sodium_memzero(line.data(), line.size());
  if (rc != 0) {
    report("%s: cannot write: %s", key_path.c_str(), strerror(errno));
    return EXIT_SYSTEM_ERROR;
  }
  if (write_new_file(pub_path, public_key_line(public_key), 0644) != 0) {
    int error = errno;
    // A secret key without its public file would be half a pair, and would make the next run with
    // this name stop at the existence check.
    path_delete(key_path.c_str());
    report("%s: cannot write: %s; %s removed", pub_path.c_str(), strerror(error), key_path.c_str());
    return EXIT_SYSTEM_ERROR;
  }
  printf("key %s: %s (secret, %s), %s (public)\n", id.text, key_path.c_str(),
         passphrase.none ? "no passphrase" : "protected by its passphrase", pub_path.c_str());
  return 0;
}

int read_secret_key(const std::string& path, const PassphraseSource& passphrase, SigningKey* key) {
  if (int status = start_library()) return status;
  key->path = path;
  Secret text;
  unsigned mode = 0;
  if (int status = read_small_file(path, "secret key file (mkinstaller keygen)", &text.text, &mode))
    return status;
  // keygen makes it 0600; a copy that others may read is said once.
  if (mode & 077)
    report("%s: warning: others than its owner may read it (mode %04o); chmod 600 %s", path.c_str(),
           mode & 07777, path.c_str());
  std::vector<std::string> w = key_file_words(text.text);
  const char* fault = nullptr;
  // The count of words is tested before the fourth is looked at. After the three leading words and
  // the form's name comes one field in the plain form, 5 words in all, or five in the sealed form,
  // 9 in all.
  bool plain = w.size() == 5 && w[3] == PLAIN_WORD;
  bool sealed = w.size() == 9 && w[3] == PWHASH_WORD;
  if (w.size() < 4 || w[0] != SECRET_KEY_WORD)
    fault = "no secret key (made by mkinstaller keygen)";
  else if (w[1] != KEY_KIND_WORD)
    fault = "a key of another kind than ed25519";
  else if (!plain && !sealed)
    fault = "a secret key line of an unknown form";
  uint8_t seed[SEED_SIZE];
  if (!fault && plain && !hex_bytes(w[4], seed, sizeof seed)) fault = "the seed is damaged";
  if (!fault && sealed) {
    unsigned long long opslimit, memlimit;
    uint8_t salt[crypto_pwhash_SALTBYTES], nonce[crypto_secretbox_NONCEBYTES], box[BOX_SIZE];
    // Every field must be well formed before a passphrase is asked for. memlimit is bounded by
    // MEMLIMIT_MAX, itself a size_t, so the cast further down loses nothing.
    if (!decimal(w[4], OPSLIMIT_MAX, &opslimit) || opslimit < crypto_pwhash_OPSLIMIT_MIN ||
        !decimal(w[5], MEMLIMIT_MAX, &memlimit) || memlimit < crypto_pwhash_MEMLIMIT_MIN ||
        !hex_bytes(w[6], salt, sizeof salt) || !hex_bytes(w[7], nonce, sizeof nonce) ||
        !hex_bytes(w[8], box, sizeof box)) {
      fault = "the protected key is damaged";
    } else {
      if (passphrase.none) {
        report("%s: is protected by a passphrase; --no-passphrase reads only a key without one",
               path.c_str());
        return EXIT_BAD_INPUT;
      }
      Secret secret;
      std::string prompt = "Passphrase for " + path + ": ";
      if (int status = passphrase_of(passphrase, path, prompt.c_str(), nullptr, &secret))
        return status;
      uint8_t box_key[crypto_secretbox_KEYBYTES];
      if (derive_box_key(secret, salt, opslimit, (size_t)memlimit, box_key) != 0) {
        report("%s: cannot derive a key from the passphrase: %s", path.c_str(), strerror(ENOMEM));
        return EXIT_SYSTEM_ERROR;
      }
      // The box is authenticated, so a wrong passphrase makes the opening fail instead of yielding
      // a wrong seed. A changed salt, nonce or box fails in the same way, hence the double
      // wording.
      int opened = crypto_secretbox_open_easy(seed, box, sizeof box, nonce, box_key);
      sodium_memzero(box_key, sizeof box_key);
      if (opened != 0) fault = "the passphrase is wrong (or the key file is damaged)";
    }
  }
  if (fault) {
    report("%s: %s", path.c_str(), fault);
    return EXIT_BAD_INPUT;
  }
  crypto_sign_seed_keypair(key->public_key, key->secret, seed);
  sodium_memzero(seed, sizeof seed);
  // A plain seed has nothing else to check it: one altered digit is still good hexadecimal and
  // gives another key, whose id differs. The key is already filled in by then, so it is wiped
  // before the error is returned.
  if (w[2] != key_id(key->public_key).text) {
    forget_secret_key(key);
    report("%s: the key id %s does not match the key", path.c_str(), w[2].c_str());
    return EXIT_BAD_INPUT;
  }
  return 0;
}

// Only the secret is wiped; path and public_key keep their values. SigningKey has no destructor,
// so whoever read a key calls this when done with it.
void forget_secret_key(SigningKey* key) { sodium_memzero(key->secret, sizeof key->secret); }

int read_public_key(const std::string& path, uint8_t* key) {
  std::string text;
  if (int status = read_small_file(path, "public key file (NAME.pub)", &text)) return status;
  if (const char* fault = parse_public_key_line(text, key)) {
    report("%s: %s", path.c_str(), fault);
    return EXIT_BAD_INPUT;
  }
  return 0;
}
