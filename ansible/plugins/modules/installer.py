#!/usr/bin/python
# -*- coding: utf-8 -*-
"""Installs one self-contained installer file's package on a host."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: installer
short_description: Install, update, roll back or remove the package of a self-contained installer
version_added: 1.0.0
description:
  - Runs one installer file (made by C(mkinstaller build)) on the host, into the directory C(dest),
    with C(--quiet) and without a terminal.
  - The installer file comes from the controller (C(src), copied by the action plugin), from the
    host (C(src) with C(remote_src)) or from C(url). It is copied into a temporary directory of
    its own outside C(dest) and run from there; that directory is removed in every outcome, so no
    installer file is left behind on the host.
  - The package is checked first with the installer's own C(--verify) (digest, signature and the
    directory's pinned signer) and, where the installer has it, C(--status), which compares the
    installation record in C(dest) with the package.
  - C(changed) is the installation record before and after the run compared. A package whose
    installation is exactly as recorded is not run again. With an installer that keeps no record
    (no C(--status)), every run that installs counts as a change, since such an installer
    rewrites every program file.
  - Check mode copies nothing into C(dest) and runs nothing but C(--help), C(--version),
    C(--list), C(--verify) and C(--status); its C(changed) is the answer the real run gives.
options:
  src:
    description:
      - The installer file. A path on the controller (looked up as the M(ansible.builtin.copy)
        module looks up its C(src)), or on the host with C(remote_src).
      - One of C(src) and C(url) is needed for C(state=present); for C(state=absent) and
        C(state=previous) any installer of the product does, or C(uninstaller).
    type: path
  remote_src:
    description:
      - C(src) is a path on the host, not on the controller. The file there is copied, never run
        or removed in place.
    type: bool
    default: false
  url:
    description:
      - Where to download the installer file from (C(http), C(https), C(ftp) or C(file)), with
        Ansible's own C(fetch_url).
    type: str
  checksum:
    description:
      - The installer file's digest, as C(ALGORITHM:HEX) (C(sha256:...)). A file of another digest
        is refused before it is run. Applies to C(src) and C(url) alike.
    type: str
  dest:
    description:
      - The installation directory (the installer's C(--target)). Made, with its parents, by the
        installer where missing.
    type: path
    required: true
  state:
    description:
      - C(present) installs the package (a new installation, an update or a repair).
      - C(absent) uninstalls the product from C(dest) (the installer's C(--uninstall)).
      - C(previous) returns C(dest) to the version before the last update (the installer's
        C(--rollback); the update must have been made with C(keep_previous), or have failed or
        stopped). It runs only where C(--status) names such a backup; without one the task is
        ok and runs nothing.
    type: str
    choices: [present, absent, previous]
    default: present
  signer:
    description:
      - The key id (16 hexadecimal digits, as C(mkinstaller keygen) and C(mkinstaller verify)
        print it) the package must be signed by. A package of another signer, or an unsigned
        one, is refused before anything is done in C(dest).
      - It does not apply to C(uninstaller), the installation's own file, which carries no
        signature.
    type: str
  trust_signer:
    description:
      - Install a package signed by another signer than the one pinned in C(dest), and pin its
        signer instead (the installer's C(--trust-signer)).
    type: bool
    default: false
  noexec:
    description:
      - Run none of the package's commands (the installer's C(--noexec)).
    type: bool
    default: false
  keep_previous:
    description:
      - Keep the previous version's files after a successful update, so that C(state=previous)
        can return to it (the installer's C(--keep-previous)).
    type: bool
    default: false
  rollback_on_failure:
    description:
      - An update that fails puts the previous version back (the installer's
        C(--rollback-on-failure)); the task then fails and C(rolled_back) says so.
    type: bool
    default: false
  uninstaller:
    description:
      - For C(state=absent) and C(state=previous), in place of C(src) and C(url), the file
        name of the uninstaller the installation left in C(dest) (the manifest's
        C(uninstaller NAME)). It is run where it stands, with C(--target dest), since only
        there is it the installation's own, which the pinned signer is not asked of. An
        uninstall removes it with the installation.
    type: str
  accept_license:
    description:
      - Accept the package's licence unseen (the installer's C(--accept)). Without it a package
        that carries a licence is refused before anything is done, in check mode too, since
        the installer runs without a terminal and would refuse it; the message names the
        licence's SHA-256.
      - A package without a licence installs as ever.
    type: bool
    default: false
  license_sha256:
    description:
      - With C(accept_license), accept only the licence of this SHA-256 (of the licence file
        the package was made from, as C(sha256sum) prints it). A package whose licence
        differs is refused before anything is done. The return value C(license_sha256) names
        a package's.
      - The module reads the licence from the installer's C(--list). A licence text that
        holds a backslash, C(x) and two hexadecimal digits is read as the byte they spell
        and so never matches; it fails safe, as a refusal.
    type: str
notes:
  - Options the installer does not know (C(--keep-previous), C(--rollback-on-failure),
    C(--uninstall), C(--rollback), C(--status)) are found from its C(--help); asking for one it
    does not have fails the task before anything is done.
  - A run that fails ends with the installer's line that its file "is kept for another run".
    The module removes its copy in every outcome, so that clause is left out of C(msg) and
    C(failures); C(stderr) holds the installer's lines as it wrote them.
  - Supports C(check_mode) and C(diff_mode) fully.
attributes:
  check_mode:
    description: Asks C(--verify) and C(--status); the same C(changed) as the real run.
    support: full
  diff_mode:
    description: Lists the paths the run would add (+), update (~), remove (-) or keep (=).
    support: full
author:
  - Quor installer developers (@quor)
'''

EXAMPLES = r'''
- name: Install or update the board from the controller's copy of the installer
  quor.installer.installer:
    src: files/SETUP
    dest: /opt/quorbbs
    signer: 7b394ab74fc00182
    keep_previous: true
    rollback_on_failure: true

- name: Install from a mirror, checking the file's digest
  quor.installer.installer:
    url: https://mirror.example/quorbbs/SETUP-2.41
    checksum: sha256:2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae
    dest: /opt/quorbbs

- name: Go back one version
  quor.installer.installer:
    src: files/SETUP
    dest: /opt/quorbbs
    state: previous

- name: Remove it with the uninstaller it left (the manifest's uninstaller UNINSTALL)
  quor.installer.installer:
    uninstaller: UNINSTALL
    dest: /opt/quorbbs
    state: absent
'''

RETURN = r'''
product:
  description: The package's product name.
  returned: always
  type: str
  sample: QuorBBS
version:
  description: The package's version.
  returned: always
  type: str
  sample: '2.41'
previous_version:
  description: The version installed in C(dest) before the task, or null where none is known.
  returned: always
  type: str
  sample: '2.40'
signer:
  description: The key id of the package's signer, or null for an unsigned package.
  returned: always
  type: str
  sample: 7b394ab74fc00182
rc:
  description: The installer's exit status (0 where it was not run).
  returned: always
  type: int
  sample: 0
ran:
  description: Whether the installer ran to install, uninstall or roll back.
  returned: always
  type: bool
failures:
  description: The installer's failure lines (its lines on standard error that begin with
    C(installer:)), without the clause that its file is kept for another run.
  returned: always
  type: list
  elements: str
rolled_back:
  description: A failed update was rolled back to the previous version (the installer says
    C(rolled back to NAME PREVIOUS) in its line of the failed update).
  returned: always
  type: bool
stdout:
  description: What the installer printed on standard output (its outcome line).
  returned: when the installer ran
  type: str
stderr:
  description: What the installer printed on standard error.
  returned: when the installer ran
  type: str
license_sha256:
  description: The SHA-256 of the package's licence, or null where it has none or the module
    did not look (nothing to do, or a state other than C(present)).
  returned: always
  type: str
  sample: 2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae
status:
  description: The lines of the installer's C(--status) before the run.
  returned: where the installer has C(--status)
  type: list
  elements: str
'''

import hashlib
import os
import re
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible.module_utils.urls import fetch_url

RECORD_NAME = '.installer-installation-record'
PINNED_VERSION_NAME = '.installer-pinned-version'

# The installer words each option of the module needs, looked for in --help.
OPTION_WORDS = (
    ('accept_license', '--accept'),
    ('trust_signer', '--trust-signer'),
    ('noexec', '--noexec'),
    ('keep_previous', '--keep-previous'),
    ('rollback_on_failure', '--rollback-on-failure'),
)
STATE_WORDS = {'absent': '--uninstall', 'previous': '--rollback'}


def help_words(text):
    """The option words an installer's --help names."""
    return set(re.findall(r'(?<![\w-])(--[a-z][a-z-]*[a-z])', text))


def parse_version(text):
    """Product and version from the first line of --version: 'NAME vVERSION (installer X)'."""
    first = text.splitlines()[0] if text else ''
    match = re.match(r'^(.*) v(\S+) \(installer [^)]*\)\s*$', first)
    if not match:
        return None, None
    return match.group(1), match.group(2)


def parse_verify(text):
    """What --verify says: the signer's key id (None: unsigned), and the refusal lines."""
    signer = None
    for line in text.splitlines():
        match = re.search(r': ok, digest matches, signed by ([0-9a-f]+):', line)
        if match:
            signer = match.group(1)
    refusals = [line for line in text.splitlines() if 'refused here' in line]
    return signer, refusals


# The listing's columns: the offset, the kind, then size and date, and the
# path from this column on (an alias of a long name follows two blanks).
LIST_PATH_COLUMN = 54


def parse_list(text):
    """The paths a package's --list names: (kind, keep, path, size) for file, stamp, delete and
    deltree (size None but for a file)."""
    entries = []
    keep = False
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        kind = fields[1]
        if kind == 'keep':
            keep = True
        elif kind == 'endkeep':
            keep = False
        elif kind in ('file', 'stamp', 'delete', 'deltree'):
            path = re.sub(r'  alias \S+$', '', line[LIST_PATH_COLUMN:])
            size = int(fields[2]) if kind == 'file' else None
            entries.append((kind, keep, unescape_shown(path), size))
    return entries


def unescape_bytes(text):
    """A shown text back to its bytes: \\xHH stands for one byte, anything else for itself."""
    raw = text.encode('utf-8', 'surrogateescape')
    return re.sub(br'\\x([0-9a-fA-F]{2})', lambda m: bytes(bytearray([int(m.group(1), 16)])), raw)


def unescape_shown(text):
    """A path as --list and --status show it back to its text."""
    return unescape_bytes(text).decode('utf-8', 'surrogateescape')


def parse_license(text):
    """The package's licence from its --list, as the bytes of the file it was packed from;
    None for a package without one. --list shows each piece of the text (21 bytes, the
    last one fewer) on a line of its own, a byte it cannot show as \\xHH."""
    pieces = [line[LIST_PATH_COLUMN:] for line in text.splitlines()
              if line.split()[1:2] == ['license']]
    if not pieces:
        return None
    return b''.join(unescape_bytes(piece) for piece in pieces)


def unescape(text):
    """A record field back to its text: \\xHH stands for one byte."""
    raw = re.sub(r'\\x([0-9a-fA-F]{2})', lambda m: chr(int(m.group(1), 16)), text)
    return raw.encode('latin-1').decode('utf-8', 'surrogateescape')


def parse_record(text):
    """The installation record's head and paths, or None when text is no record."""
    lines = text.splitlines()
    if not lines or not lines[0].startswith('installer-record '):
        return None
    head = {}
    paths = []
    for line in lines[1:]:
        fields = line.split(' ')
        if len(fields) == 2:
            value = unescape(fields[1])
            head[fields[0]] = None if value == '-' else value
        elif len(fields) == 7:
            paths.append({'kind': fields[0], 'keep': fields[1] == 'k', 'size': fields[3],
                          'digest': fields[4] != '-', 'path': unescape(fields[6])})
    return {'head': head, 'paths': paths}


# A line of --status for a path that is not as recorded: the path, the
# differences, and for a keep-section file a note that it stays as it is.
DRIFT_WORD = r'(?:contents|mode|missing|kind|link)'
DRIFT_LINE = r'^(.+): (%s(?:, %s)*)(?: \(a keep-section file: [^)]*\))?$' % (DRIFT_WORD, DRIFT_WORD)


def parse_status(text):
    """What --status says: {'drift': {path: what differs}, 'same': whether the record names
    this package}. A path's line may name several differences ('contents, mode'), and a
    keep-section file's line says that it stays the user's."""
    drift = {}
    same = True
    for line in text.splitlines():
        if line.startswith('this package is '):
            same = False
            continue
        if line.startswith('installed in ') or line.startswith('nothing is recorded '):
            continue
        match = re.match(DRIFT_LINE, line)
        if match:
            drift[unescape_shown(match.group(1))] = match.group(2)
    return {'drift': drift, 'same': same}


def failure_lines(stderr, path=None):
    """The installer's own lines on standard error (a package's commands print others).

    A run that stops early says that its file is kept for another run; the
    module's copy at path is removed in every outcome, so that clause goes.
    """
    lines = [line for line in stderr.splitlines() if line.startswith('installer:')]
    if path:
        kept = re.compile('; %s is kept(?: for another run)?$' % re.escape(path))
        lines = [kept.sub('', line) for line in lines]
    return lines


def license_refusal(params, text):
    """Why the licence text (None: the package has none) stops the run, or None."""
    if text is None:
        return None
    digest = hashlib.sha256(text).hexdigest()
    if not params.get('accept_license'):
        return ('the package has a licence (sha256 %s): accept_license accepts it, '
                'license_sha256 that one alone' % digest)
    expected = params.get('license_sha256')
    if expected and expected.strip().lower() != digest:
        return 'the package\'s licence has sha256 %s, not %s: refused' % (digest, expected)
    return None


def keep_line(path, size, recorded, drift):
    """The diff's line for a keep-section file that stands in dest, as an update with the
    record treats it: one as installed takes a changed default, the user's edited or deleted
    one stays and a changed default goes beside it. The record holds the default's digest,
    which the module cannot take of the package's member; a default of another size has
    surely changed, one of the same size most likely not."""
    if not recorded or not recorded['digest']:
        return '= %s (kept)' % path
    what = drift.get(path)
    if what is None and str(size) != recorded['size']:
        return '~ %s (as installed: takes the new default)' % path
    if what is None:
        return '= %s (as installed; takes the new default if it changed)' % path
    if what == 'missing':
        return '= %s (deleted since installed: stays so; a changed default goes to %s.new)' % (
            path, path)
    return '= %s (yours: kept; a changed default goes to %s.new)' % (path, path)


def repair_diff(listing, drift, recorded):
    """The paths a run of the installed package puts back: its program paths that differ."""
    lines = []
    for kind, dummy, path, dummy in listing:
        entry = recorded.get(path)
        if kind in ('file', 'stamp') and path in drift and entry and not entry['keep']:
            lines.append('~ %s (%s)' % (path, drift[path]))
    return lines


def plan_diff(listing, record, exists, status):
    """The paths a run would add, update, remove or keep, as lines of text.

    listing is parse_list's answer for the package, record the record in dest
    (or None), exists tells whether a path stands in dest, status is
    parse_status's answer (None without --status). With a record, the record
    decides what is there; without one, the directory itself.
    """
    recorded = {}
    if record:
        recorded = dict((p['path'], p) for p in record['paths'])
    drift = status['drift'] if status else {}
    if record and status and status['same']:
        return repair_diff(listing, drift, recorded)
    lines = []
    listed = set()
    for kind, keep, path, size in listing:
        listed.add(path)
        there = (path in recorded and drift.get(path) != 'missing') or exists(path)
        if kind in ('delete', 'deltree'):
            if exists(path):
                lines.append('- %s' % path)
        elif keep and (there or path in recorded):
            lines.append(keep_line(path, size, recorded.get(path), drift))
        elif not there:
            lines.append('+ %s' % path)
        elif not keep:
            lines.append('~ %s' % path)
    for path, entry in sorted(recorded.items()):
        if path in listed or entry['kind'] == 'd' or entry['keep']:
            continue
        if path not in drift:
            lines.append('- %s' % path)
        elif drift[path] != 'missing':
            lines.append('= %s (changed since installed: kept)' % path)
    return lines


def stays_at_uninstall(entry, what):
    """Whether an uninstall leaves a recorded path that --status names as differing (what):
    one whose kind changed, a stamp's file with other contents, a keep-section file edited or
    of a line without its digest. A program file or link goes whatever it holds."""
    if 'kind' in what:
        return True
    if entry['kind'] == 's' or (entry['kind'] == 'f' and entry['keep']):
        return 'contents' in what
    return False


def removal_diff(record, status):
    """The paths an uninstall removes, or keeps, as lines of text: every file, stamp's file
    and link the record lists, but for those it leaves to the user and those gone already.
    Directories go only when empty, and are not listed."""
    drift = status['drift'] if status else {}
    lines = []
    for entry in (record['paths'] if record else []):
        path = entry['path']
        what = drift.get(path, '')
        if entry['kind'] == 'd' or 'missing' in what:
            continue
        unknown = entry['kind'] == 'f' and entry['keep'] and not entry['digest']
        if unknown or stays_at_uninstall(entry, what):
            lines.append('= %s (changed since installed: kept)' % path)
        else:
            lines.append('- %s' % path)
    return lines


def option_argv(params, words):
    """The installer words for the module's boolean options; a word it lacks is an error."""
    argv = []
    for option, word in OPTION_WORDS:
        if params.get(option):
            if word not in words:
                raise ValueError('this installer has no %s (option %s)' % (word, option))
            argv.append(word)
    return argv


def run_argv(path, state, dest, params, words):
    """The whole command line of the run that installs, uninstalls or rolls back."""
    argv = [path]
    if state in STATE_WORDS:
        word = STATE_WORDS[state]
        if word not in words:
            raise ValueError('this installer has no %s (state %s)' % (word, state))
        argv.append(word)
    argv += ['--quiet', '--target', dest]
    if state == 'present':
        argv += option_argv(params, words)
    elif params.get('trust_signer'):
        argv += option_argv({'trust_signer': True}, words)
    return argv


def read_text(path):
    """A file's text, or None where there is none."""
    try:
        with open(path, 'rb') as handle:
            return handle.read().decode('utf-8', 'surrogateescape')
    except (IOError, OSError):
        return None


def fetch_installer(module, url, target):
    """Downloads url into target with Ansible's fetch_url."""
    response, info = fetch_url(module, url, timeout=60)
    status = info.get('status')
    if response is None or (status != 200 and not url.startswith('file:')):
        module.fail_json(msg='cannot download %s: %s' % (url, info.get('msg', status)))
    with open(target, 'wb') as out:
        shutil.copyfileobj(response, out)


def check_checksum(module, path, checksum):
    """Fails the task when the file's digest is not the one given."""
    algorithm, dummy, expected = checksum.partition(':')
    if not expected:
        module.fail_json(msg='checksum must be ALGORITHM:HEX, not %r' % checksum)
    try:
        actual = module.digest_from_file(path, algorithm.lower())
    except ValueError as error:
        module.fail_json(msg='checksum: %s' % error)
    if actual != expected.strip().lower():
        module.fail_json(msg='the installer file\'s %s is %s, not %s: refused'
                         % (algorithm, actual, expected), checksum_actual=actual)


def stage_installer(module, workdir):
    """The installer file copied into workdir, checked, made executable; its path."""
    params = module.params
    # The uninstaller runs where it stands: only there is it the one the
    # installation wrote, which needs no signature of the pinned signer.
    if params['uninstaller']:
        return params['src']
    path = os.path.join(workdir, 'installer')
    if params['url']:
        fetch_installer(module, params['url'], path)
    else:
        if not os.path.isfile(params['src']):
            module.fail_json(msg='src %s is no file on the host' % params['src'])
        shutil.copyfile(params['src'], path)
    if params['checksum']:
        check_checksum(module, path, params['checksum'])
    os.chmod(path, 0o700)
    return path


def ask(module, argv, result):
    """Runs one of the installer's questions; its status and both outputs."""
    rc, out, err = module.run_command(argv, cwd=os.path.dirname(argv[0]),
                                      environ_update={'TERM': 'dumb'})
    if rc == 255 or rc >= 128:
        fail(module, result, 'the installer did not answer %s (status %d)' % (argv[1], rc),
             rc=rc, stdout=out, stderr=err)
    return rc, out, err


def inspect(module, path, dest, result):
    """What the installer says of itself and of dest before anything is done."""
    params = module.params
    dummy, help_text, help_err = ask(module, [path, '--help'], result)
    words = help_words(help_text + help_err)
    dummy, out, dummy = ask(module, [path, '--version'], result)
    result['product'], result['version'] = parse_version(out)
    verify = [path, '--verify', '--target', dest]
    if params['trust_signer'] and '--trust-signer' in words:
        verify.append('--trust-signer')
    rc, out, err = ask(module, verify, result)
    signer, refusals = parse_verify(out + err)
    result['signer'] = signer
    # An uninstaller is the installation's own file, made by it, and carries
    # no signature: it is trusted for where it stands, not for a signer.
    if params['signer'] and not params['uninstaller'] and signer != params['signer'].lower():
        fail(module, result, 'the package is signed by %s, not by %s: refused'
             % (signer or 'nobody', params['signer']))
    if rc != 0:
        lines = failure_lines(err) or refusals or (out + err).splitlines()
        fail(module, result, 'the installer refuses the package: %s' % ' '.join(lines),
             failures=lines, rc=rc)
    return words


def status_of(module, path, dest, words, result):
    """--status's exit status and parse_status's answer, or (None, None) without it."""
    if '--status' not in words:
        return None, None
    rc, out, err = ask(module, [path, '--status', '--target', dest], result)
    result['status'] = out.splitlines()
    if rc == 2:
        fail(module, result, 'the installer refuses the package: %s' % err.strip(), rc=rc)
    return rc, parse_status(out)


# The lines of --status that name a backup place --rollback would take dest
# back with: a completed update kept with --keep-previous, an update that did
# not complete, or a rollback that did not.
BACKUP_LINES = (
    r'^the previous version, (.*), is kept: --rollback returns to it$',
    r'^the update to .* did not complete: run it again to finish it, or --rollback to go back to (.*)$',
    r'^a rollback to (.*) did not complete: --rollback finishes it$',
)


def rollback_target(status_lines):
    """The version --rollback would return to (as NAME VERSION), or None without a backup."""
    for line in status_lines:
        for pattern in BACKUP_LINES:
            match = re.match(pattern, line)
            if match:
                return match.group(1)
    return None


def would_change(state, status_rc, record_text, status_lines):
    """Whether the run for state changes the installation: the check mode's answer."""
    if state == 'absent':
        return record_text is not None
    if state == 'previous':
        return rollback_target(status_lines) is not None
    if status_rc is None:
        # An installer without a record rewrites every program file.
        return True
    return status_rc != 0


# The outcome of an update that failed and was rolled back, on standard error.
ROLLED_BACK_LINE = r'^installer: update to .* failed: .*; rolled back to '


def run_installer(module, argv, result):
    """The run itself; fills rc, stdout, stderr, failures and rolled_back."""
    rc, out, err = module.run_command(argv, cwd=os.path.dirname(argv[0]),
                                      environ_update={'TERM': 'dumb'})
    result.update(rc=rc, stdout=out, stderr=err, ran=True, failures=failure_lines(err, argv[0]))
    result['rolled_back'] = any(re.match(ROLLED_BACK_LINE, line) for line in err.splitlines())
    return rc


def fail(module, result, msg, **extra):
    """Fails the task with result and extra (extra wins where both name a key)."""
    merged = dict(result)
    merged.update(extra)
    module.fail_json(msg=msg, **merged)


def empty_result():
    return dict(changed=False, product=None, version=None, previous_version=None,
                signer=None, rc=0, ran=False, failures=[], rolled_back=False,
                license_sha256=None)


def previous_version(dest, record):
    if record:
        return record['head'].get('version')
    text = read_text(os.path.join(dest, PINNED_VERSION_NAME))
    return text.strip() if text else None


def look_at_package(module, path, record, status, result):
    """What the run would install, asked of --list: the licence checked (the same answer in
    check mode as in the real run) and, for --diff, the paths."""
    dest = module.params['dest']
    dummy, listing, dummy = ask(module, [path, '--list'], result)
    text = parse_license(listing)
    result['license_sha256'] = hashlib.sha256(text).hexdigest() if text is not None else None
    refusal = license_refusal(module.params, text)
    if refusal:
        fail(module, result, refusal)
    if module._diff:
        lines = plan_diff(parse_list(listing), record,
                          lambda p: os.path.lexists(os.path.join(dest, p)), status)
        result['diff'] = {'before_header': dest, 'after_header': dest,
                          'prepared': '\n'.join(lines) + '\n'}


def carry_out(module, path, words, result):
    """Asks, plans, and (outside check mode) runs; fills result."""
    params = module.params
    dest, state = params['dest'], params['state']
    record_path = os.path.join(dest, RECORD_NAME)
    before = read_text(record_path)
    record = parse_record(before) if before else None
    result['previous_version'] = previous_version(dest, record)
    status_rc, status = status_of(module, path, dest, words, result)
    change = would_change(state, status_rc, before, result.get('status', []))
    try:
        argv = run_argv(path, state, dest, params, words)
    except ValueError as error:
        fail(module, result, str(error))
    if state == 'present' and change:
        look_at_package(module, path, record, status, result)
    if state == 'absent' and change and module._diff:
        result['diff'] = {'before_header': dest, 'after_header': dest,
                          'prepared': '\n'.join(removal_diff(record, status)) + '\n'}
    if module.check_mode or not change:
        result['changed'] = change
        return
    rc = run_installer(module, argv, result)
    after = read_text(record_path)
    if status_rc is None and state == 'present':
        result['changed'] = rc in (0, 1)
    else:
        result['changed'] = after != before
    if rc != 0:
        message = ' '.join(result['failures']) or result['stdout'].strip()
        fail(module, result, 'the installer failed (status %d): %s' % (rc, message))


def take_uninstaller(module):
    """The uninstaller option as the installer file: the file of that name in dest, run
    where it stands (stage_installer does not copy it), with --target dest; an uninstall
    removes it last."""
    params = module.params
    name = params['uninstaller']
    if not name:
        return
    if params['state'] == 'present':
        module.fail_json(msg='uninstaller serves state=absent and state=previous; '
                         'state=present needs src or url')
    if '/' in name or name in ('.', '..'):
        module.fail_json(msg='uninstaller is a file name in dest, not %r' % name)
    params['src'] = os.path.join(params['dest'], name)
    params['remote_src'] = True
    if os.path.isfile(params['src']):
        return
    # An uninstall that completed took the uninstaller with it: once nothing
    # is recorded there is nothing more to do, as with any installer.
    if read_text(os.path.join(params['dest'], RECORD_NAME)) is None:
        module.exit_json(**empty_result())
    module.fail_json(msg='dest holds an installation but no uninstaller %s' % name)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            src=dict(type='path'),
            remote_src=dict(type='bool', default=False),
            url=dict(type='str'),
            checksum=dict(type='str'),
            dest=dict(type='path', required=True),
            state=dict(type='str', default='present', choices=['present', 'absent', 'previous']),
            signer=dict(type='str'),
            trust_signer=dict(type='bool', default=False),
            noexec=dict(type='bool', default=False),
            keep_previous=dict(type='bool', default=False),
            rollback_on_failure=dict(type='bool', default=False),
            accept_license=dict(type='bool', default=False),
            license_sha256=dict(type='str'),
            uninstaller=dict(type='str'),
        ),
        mutually_exclusive=[('src', 'url', 'uninstaller')],
        required_one_of=[('src', 'url', 'uninstaller')],
        supports_check_mode=True,
    )
    result = empty_result()
    take_uninstaller(module)
    workdir = tempfile.mkdtemp(prefix='installer-', dir=module.tmpdir)
    try:
        path = stage_installer(module, workdir)
        words = inspect(module, path, module.params['dest'], result)
        carry_out(module, path, words, result)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
