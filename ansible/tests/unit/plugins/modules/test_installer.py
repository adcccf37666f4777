# -*- coding: utf-8 -*-
"""The installer module's logic: what it reads from the installer's answers, and
what it decides and runs, against a stand-in installer that answers as the
installer's documentation says an installer with an installation record does."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import hashlib
import json
import os
import stat
import sys

import pytest

from ansible.module_utils import basic
from ansible.module_utils.common.text.converters import to_bytes

from ansible_collections.quor.installer.plugins.modules import installer


LISTING = '\n'.join([
    '   1338664  word                                      product Demo App',
    '   1338716  keep',
    '   1338768  file              5  2027-01-03 20:28:06  CONFIG.DAT',
    '   1338857  endkeep',
    '   1338909  file              6  2027-01-03 20:28:06  bin/prog',
    '   1338993  file              6  2027-01-03 20:28:06  sub/long name here.txt  alias LON~3004.TXT',
    '   1339025  delete                                    OLD.EXE',
    '   1339155  stamp                2026-12-22 12:00:00  sub/VERSION.TAG',
    '   1339181  digest                                    4c89b622d3759808cc811760175160ba',
])

RECORD = '\n'.join([
    'installer-record 1',
    'product Demo\\x20App',
    'version 1.0',
    'package 00ff',
    'signer -',
    'installed 1799000000',
    'state complete',
    'd p 755 0 - - bin',
    'f p 644 6 abcd - bin/prog',
    'f p 644 6 abcd - bin/old\\x20tool',
    'f k 644 5 - - CONFIG.DAT',
]) + '\n'

# The same installation after an update with the record: the keep-section
# file's line holds the package's default, so the next update judges it.
RECORD_WITH_DEFAULT = RECORD.replace('f k 644 5 - - CONFIG.DAT', 'f k 644 5 ef01 - CONFIG.DAT')
RECORD_OTHER_SIZE = RECORD.replace('f k 644 5 - - CONFIG.DAT', 'f k 644 9 ef01 - CONFIG.DAT')


@pytest.mark.parametrize('text, expected', [
    ('Demo App v2.0 (installer 1.0)\n', ('Demo App', '2.0')),
    ('QuorBBS v2.40~rc1 (installer 1.0)\n', ('QuorBBS', '2.40~rc1')),
    ('something else\n', (None, None)),
    ('', (None, None)),
])
def test_parse_version(text, expected):
    assert installer.parse_version(text) == expected


@pytest.mark.parametrize('text, signer, refused', [
    ('/t/S: ok, digest matches: 9 records, 2 members, 11 bytes of member data\n', None, 0),
    ('/t/S: ok, digest matches, signed by 7b394ab74fc00182: 14 records, 2 members\n'
     '/t/S: accepted here: signed by the pinned signer 7b394ab74fc00182\n', '7b394ab74fc00182', 0),
    ('/t/S: ok, digest matches, signed by 2cd778fc9a079900: 14 records\n'
     'installer: /t/S: refused here: signed by 2cd778fc9a079900, but this directory trusts only '
     '7b394ab74fc00182 (.installer-pinned-signer)\n', '2cd778fc9a079900', 1),
])
def test_parse_verify(text, signer, refused):
    found, refusals = installer.parse_verify(text)
    assert found == signer
    assert len(refusals) == refused


def test_parse_list_takes_paths_whole_and_sections():
    assert installer.parse_list(LISTING) == [
        ('file', True, 'CONFIG.DAT', 5),
        ('file', False, 'bin/prog', 6),
        ('file', False, 'sub/long name here.txt', 6),
        ('delete', False, 'OLD.EXE', None),
        ('stamp', False, 'sub/VERSION.TAG', None),
    ]


def test_parse_record_unescapes_and_rejects_other_text():
    record = installer.parse_record(RECORD)
    assert record['head']['product'] == 'Demo App'
    assert record['head']['signer'] is None
    assert [p['path'] for p in record['paths']] == ['bin', 'bin/prog', 'bin/old tool', 'CONFIG.DAT']
    assert record['paths'][3]['keep']
    assert installer.parse_record('v1.0\n') is None


@pytest.mark.parametrize('text, drift, same', [
    ('installed in /opt/d: Demo 1.0 (package 00ff), signed by 7b394ab74fc00182, on '
     '2027-01-03 20:28:06 UTC\nbin/prog: contents\nbin/a b: missing\n'
     'this package is Demo 2.0 (package 11ee)\n',
     {'bin/prog': 'contents', 'bin/a b': 'missing'}, False),
    # Several differences on one line, a keep-section file's note, a path
    # shown with the bytes the installer cannot show escaped.
    ('installed in /opt/d: Demo 1.0 (package 00ff), unsigned, on 2027-01-03 20:28:06 UTC; its '
     'last run did not complete\nbin/prog: contents, mode\n'
     'CONFIG.DAT: missing (a keep-section file: it stays as it is)\nbin/a\\x09b: kind\n',
     {'bin/prog': 'contents, mode', 'CONFIG.DAT': 'missing', 'bin/a\tb': 'kind'}, True),
    ('nothing is recorded as installed in /opt/d\n', {}, True),
])
def test_parse_status(text, drift, same):
    assert installer.parse_status(text) == {'drift': drift, 'same': same}


LICENSED = '\n'.join([
    '   1404226  word                                      version 1',
    '   1404278  license                                   Licence text, line \\xc3',
    '   1404304  license                                   \\xa9\\x0a\\x09two ends here. ',
    '   1404330  dir                                       .',
])


def test_parse_license_joins_pieces_to_the_files_bytes():
    text = u'Licence text, line \u00e9\n\ttwo ends here. '.encode('utf-8')
    assert installer.parse_license(LICENSED) == text
    assert installer.parse_license(LISTING) is None


@pytest.mark.parametrize('params, text, refused', [
    ({}, None, None),
    ({}, b'L', 'the package has a licence (sha256 72dfcfb0c470ac255cde83fb8fe38de8a128188e03ea'
               '5ba5b2a93adbea1062fa)'),
    ({'accept_license': True}, b'L', None),
    ({'accept_license': True,
      'license_sha256': '72DFCFB0C470AC255CDE83FB8FE38DE8A128188E03EA5BA5B2A93ADBEA1062FA'}, b'L',
     None),
    ({'accept_license': True, 'license_sha256': '00'}, b'L', 'not 00: refused'),
])
def test_license_refusal(params, text, refused):
    answer = installer.license_refusal(params, text)
    if refused is None:
        assert answer is None
    else:
        assert refused in answer


def test_failure_lines_drop_the_kept_clause_of_the_modules_copy():
    stderr = ('installer: 1 item failed; /t/i-1/installer is kept for another run\n'
              'a command\'s own line\n'
              'installer: interrupted by SIGTERM; nothing was installed; /t/i-1/installer is kept\n'
              'installer: x; /other/installer is kept\n')
    assert installer.failure_lines(stderr, '/t/i-1/installer') == [
        'installer: 1 item failed', 'installer: interrupted by SIGTERM; nothing was installed',
        'installer: x; /other/installer is kept']


OTHER = False  # --status: the record names another package
SAME = True    # --status: the record names this one


@pytest.mark.parametrize('record, on_disk, status, expected', [
    # A new installation: everything is added, the delete finds nothing.
    (None, set(), None, ['+ CONFIG.DAT', '+ bin/prog', '+ sub/long name here.txt',
                         '+ sub/VERSION.TAG']),
    # An update over an installation without a record: the directory decides.
    (None, {'CONFIG.DAT', 'bin/prog', 'OLD.EXE'}, None,
     ['= CONFIG.DAT (kept)', '~ bin/prog', '+ sub/long name here.txt', '- OLD.EXE',
      '+ sub/VERSION.TAG']),
    # An update over a record: a program path the new version lacks is
    # removed; a keep-section line without the default keeps the keep rule.
    (RECORD, {'CONFIG.DAT', 'bin/prog'}, ({}, OTHER),
     ['= CONFIG.DAT (kept)', '~ bin/prog', '+ sub/long name here.txt', '+ sub/VERSION.TAG',
      '- bin/old tool']),
    # With the default recorded: as installed it takes a changed default (of
    # the same size, most likely none); a program path the new version
    # lacks, changed by the user, stays.
    (RECORD_WITH_DEFAULT, {'CONFIG.DAT', 'bin/prog'}, ({'bin/old tool': 'contents'}, OTHER),
     ['= CONFIG.DAT (as installed; takes the new default if it changed)', '~ bin/prog',
      '+ sub/long name here.txt', '+ sub/VERSION.TAG', '= bin/old tool (changed since installed: kept)']),
    (RECORD_OTHER_SIZE, {'CONFIG.DAT', 'bin/prog'}, ({}, OTHER),
     ['~ CONFIG.DAT (as installed: takes the new default)', '~ bin/prog',
      '+ sub/long name here.txt', '+ sub/VERSION.TAG', '- bin/old tool']),
    # Edited, or deleted, it stays the user's; a changed default goes beside it.
    (RECORD_WITH_DEFAULT, {'CONFIG.DAT', 'bin/prog'}, ({'CONFIG.DAT': 'contents'}, OTHER),
     ['= CONFIG.DAT (yours: kept; a changed default goes to CONFIG.DAT.new)', '~ bin/prog',
      '+ sub/long name here.txt', '+ sub/VERSION.TAG', '- bin/old tool']),
    (RECORD_WITH_DEFAULT, {'bin/prog'}, ({'CONFIG.DAT': 'missing', 'bin/old tool': 'missing'}, OTHER),
     ['= CONFIG.DAT (deleted since installed: stays so; a changed default goes to CONFIG.DAT.new)',
      '~ bin/prog', '+ sub/long name here.txt', '+ sub/VERSION.TAG']),
    # The installed package with drift: only the program paths that differ
    # are put back; a keep-section file's change is the user's.
    (RECORD, {'CONFIG.DAT', 'bin/prog'}, ({'bin/prog': 'contents, mode', 'CONFIG.DAT': 'contents'}, SAME),
     ['~ bin/prog (contents, mode)']),
])
def test_plan_diff(record, on_disk, status, expected):
    parsed = installer.parse_record(record) if record else None
    if status:
        status = {'drift': status[0], 'same': status[1]}
    lines = installer.plan_diff(installer.parse_list(LISTING), parsed, on_disk.__contains__, status)
    assert lines == expected


@pytest.mark.parametrize('record, drift, expected', [
    # A program file goes whatever it holds; an edited keep-section file
    # stays, and so does one whose line has no digest to tell.
    (RECORD_WITH_DEFAULT, {'bin/prog': 'contents, mode', 'CONFIG.DAT': 'contents'},
     ['- bin/prog', '- bin/old tool', '= CONFIG.DAT (changed since installed: kept)']),
    (RECORD_WITH_DEFAULT, {'bin/old tool': 'missing', 'bin/prog': 'kind'},
     ['= bin/prog (changed since installed: kept)', '- CONFIG.DAT']),
    (RECORD, {}, ['- bin/prog', '- bin/old tool', '= CONFIG.DAT (changed since installed: kept)']),
])
def test_removal_diff(record, drift, expected):
    status = {'drift': drift, 'same': True}
    assert installer.removal_diff(installer.parse_record(record), status) == expected


@pytest.mark.parametrize('lines, target', [
    (['installed in /d: Q 2.0 (package 00), unsigned, on 2027-01-03 20:28:06 UTC',
      'the previous version, Q 1.0, is kept: --rollback returns to it'], 'Q 1.0'),
    (['the update to Q 3.0 did not complete: run it again to finish it, or --rollback to go back '
      'to Q 2.0'], 'Q 2.0'),
    (['a rollback to Q 1.0 did not complete: --rollback finishes it'], 'Q 1.0'),
    # A path's line that happens to hold the words is no backup.
    (['the previous version, Q 1.0, is kept: --rollback returns to it: contents'], None),
    (['installed in /d: Q 2.0 (package 00), unsigned, on 2027-01-03 20:28:06 UTC'], None),
])
def test_rollback_target(lines, target):
    assert installer.rollback_target(lines) == target


@pytest.mark.parametrize('state, params, words, argv', [
    ('present', {'noexec': True, 'keep_previous': True, 'accept_license': True},
     {'--noexec', '--keep-previous', '--accept'},
     ['I', '--quiet', '--target', '/d', '--accept', '--noexec', '--keep-previous']),
    ('absent', {'noexec': True}, {'--uninstall'}, ['I', '--uninstall', '--quiet', '--target', '/d']),
    ('previous', {'trust_signer': True}, {'--rollback', '--trust-signer'},
     ['I', '--rollback', '--quiet', '--target', '/d', '--trust-signer']),
    ('present', {'rollback_on_failure': True}, set(), 'no --rollback-on-failure'),
    ('absent', {}, {'--keep'}, 'no --uninstall'),
])
def test_run_argv(state, params, words, argv):
    if isinstance(argv, list):
        assert installer.run_argv('I', state, '/d', params, words) == argv
    else:
        with pytest.raises(ValueError, match=argv):
            installer.run_argv('I', state, '/d', params, words)


# A stand-in installer with the words of one that keeps a record: it answers
# --status from the record it writes, uninstalls and rolls back, logs every
# argument list, and fails (rolling back) when FAKE_FAIL is set.
FAKE = r'''#!%s
import os, sys
args = sys.argv[1:]
with open(os.environ['FAKE_LOG'], 'a') as log:
    log.write(' '.join(args) + '\n')
version = os.environ['FAKE_VERSION']
dest = args[args.index('--target') + 1] if '--target' in args else '.'
record = os.path.join(dest, '.installer-installation-record')
previous = os.path.join(dest, '.fake-previous')
def recorded():
    try:
        return open(record).read().split('\n')[2].split(' ')[1]
    except (IOError, IndexError):
        return None
def write(v):
    os.makedirs(dest, exist_ok=True)
    with open(record, 'w') as f:
        f.write('installer-record 1\nproduct Fake\nversion %%s\nsigner abcdef0123456789\n' %% v)
if args[0] == '--help':
    print('Usage: S [--target DIR] [--quiet] [--noexec] [--status] [--uninstall] [--rollback]'
          ' [--keep-previous] [--rollback-on-failure] [--trust-signer] [--accept]')
elif args[0] == '--version':
    print('Fake v%%s (installer 1.0)' %% version)
elif args[0] == '--verify':
    print('S: ok, digest matches, signed by abcdef0123456789: 9 records')
elif args[0] == '--list':
    if os.environ.get('FAKE_LICENSE'):
        print('   1338883  license                                   ' + os.environ['FAKE_LICENSE'])
    print('   1338909  file              6  2027-01-03 20:28:06  bin/prog')
elif args[0] == '--status':
    if os.path.exists(previous):
        print('the previous version, Fake %%s, is kept: --rollback returns to it'
              %% open(previous).read())
    if recorded() not in (None, version):
        print('this package is Fake ' + version)
    sys.exit(0 if recorded() == version else 1)
elif args[0] == '--uninstall':
    os.remove(record)
    if os.path.exists(os.path.join(dest, 'uninstall')):
        os.remove(os.path.join(dest, 'uninstall'))
elif args[0] == '--rollback':
    write(open(previous).read())
    os.remove(previous)
elif os.environ.get('FAKE_FAIL'):
    sys.stderr.write('installer: update to Fake %%s failed: 1 item; rolled back to Fake %%s; '
                     '%%s is kept for another run\n' %% (version, recorded(), sys.argv[0]))
    sys.stderr.write('installer: command "false": exited with status 1\n')
    sys.exit(1)
else:
    if '--keep-previous' in args and recorded():
        with open(previous, 'w') as f:
            f.write(recorded())
    write(version)
    print('Installation complete.')
''' % sys.executable


@pytest.fixture
def fake(tmp_path, monkeypatch):
    """The stand-in installer, its log, the module's temporary directory and dest."""
    path = tmp_path / 'SETUP'
    path.write_text(FAKE)
    path.chmod(stat.S_IRWXU)
    log = tmp_path / 'log'
    monkeypatch.setenv('FAKE_LOG', str(log))
    monkeypatch.setenv('FAKE_VERSION', '1.0')
    module_tmp = tmp_path / 'module-tmp'
    module_tmp.mkdir()
    return {'src': str(path), 'log': log, 'tmp': module_tmp, 'dest': str(tmp_path / 'dest')}


def logged(fake):
    return fake['log'].read_text().splitlines() if fake['log'].exists() else []


def run_module(fake, capsys, check=False, **args):
    """The module's main() with args; its JSON answer, with 'runs': the runs it made."""
    if 'url' not in args:
        args.setdefault('src', fake['src'])
        args.setdefault('remote_src', True)
    # An option given as None is one the task leaves out.
    args = dict((key, value) for key, value in args.items() if value is not None)
    args.setdefault('dest', fake['dest'])
    args.update(_ansible_tmpdir=str(fake['tmp']), _ansible_keep_remote_files=True,
                _ansible_check_mode=check, _ansible_diff=True)
    basic._ANSIBLE_ARGS = to_bytes(json.dumps({'ANSIBLE_MODULE_ARGS': args}))
    before = logged(fake)
    with pytest.raises(SystemExit):
        installer.main()
    answer = json.loads(capsys.readouterr().out)
    lines = logged(fake)[len(before):]
    answer['runs'] = [line for line in lines if '--quiet' in line]
    # No installer file stays behind in any outcome.
    assert os.listdir(str(fake['tmp'])) == []
    assert os.path.exists(fake['src'])
    return answer


def test_present_check_then_install_then_rerun(fake, capsys):
    checked = run_module(fake, capsys, check=True)
    assert checked['changed'] and checked['runs'] == []
    assert checked['diff']['prepared'] == '+ bin/prog\n'
    assert not os.path.exists(fake['dest'])

    first = run_module(fake, capsys)
    assert first['changed'] and first['runs'] == ['--quiet --target %s' % fake['dest']]
    named = (first['product'], first['version'], first['signer'])
    assert named == ('Fake', '1.0', 'abcdef0123456789')

    for check in (True, False):
        again = run_module(fake, capsys, check=check)
        assert not again['changed'] and again['runs'] == []
        assert again['previous_version'] == '1.0'


def test_update_diff_lists_every_path_of_another_package(fake, capsys, monkeypatch):
    run_module(fake, capsys)
    monkeypatch.setenv('FAKE_VERSION', '2.0')
    os.makedirs(os.path.join(fake['dest'], 'bin'))
    open(os.path.join(fake['dest'], 'bin', 'prog'), 'w').close()
    checked = run_module(fake, capsys, check=True)
    assert checked['changed'] and checked['diff']['prepared'] == '~ bin/prog\n'


def test_failed_update_rolled_back_fails_the_task(fake, capsys, monkeypatch):
    run_module(fake, capsys)
    monkeypatch.setenv('FAKE_VERSION', '2.0')
    monkeypatch.setenv('FAKE_FAIL', '1')
    answer = run_module(fake, capsys, rollback_on_failure=True)
    assert answer['failed'] and not answer['changed']
    assert answer['rolled_back'] and answer['rc'] == 1
    assert answer['failures'] == [
        'installer: update to Fake 2.0 failed: 1 item; rolled back to Fake 1.0',
        'installer: command "false": exited with status 1']
    assert answer['msg'].endswith('rolled back to Fake 1.0 installer: command "false": exited with '
                                  'status 1')
    assert 'is kept for another run' in answer['stderr']
    assert answer['runs'] == ['--quiet --target %s --rollback-on-failure' % fake['dest']]


@pytest.mark.parametrize('state, word', [('absent', '--uninstall'), ('previous', '--rollback')])
def test_absent_and_previous(fake, capsys, monkeypatch, state, word):
    run_module(fake, capsys)
    monkeypatch.setenv('FAKE_VERSION', '2.0')
    run_module(fake, capsys, keep_previous=True)
    checked = run_module(fake, capsys, check=True, state=state)
    assert checked['changed'] and checked['runs'] == []
    done = run_module(fake, capsys, state=state)
    assert done['changed'] and done['runs'] == ['%s --quiet --target %s' % (word, fake['dest'])]
    # Once gone, or once back, there is nothing more to do.
    for check in (True, False):
        again = run_module(fake, capsys, check=check, state=state)
        assert not again['changed'] and again['runs'] == []


def test_uninstaller_in_dest_serves_absent_until_it_is_gone(fake, capsys):
    run_module(fake, capsys)
    uninstaller = os.path.join(fake['dest'], 'uninstall')
    with open(fake['src']) as source, open(uninstaller, 'w') as copy:
        copy.write(source.read())
    # It runs where it stands, executable as the installation wrote it.
    os.chmod(uninstaller, stat.S_IRWXU)
    # The uninstaller carries no signature: the signer asked of installers
    # does not apply to it.
    done = run_module(fake, capsys, src=None, uninstaller='uninstall', signer='0123456789abcdef',
                      state='absent')
    assert done['changed'] and done['runs'] == ['--uninstall --quiet --target %s' % fake['dest']]
    assert done['diff']['prepared'] == '\n'
    again = run_module(fake, capsys, src=None, uninstaller='uninstall',
                       state='absent')
    assert not again['changed'] and again['runs'] == []
    wrong = run_module(fake, capsys, src=None, uninstaller='uninstall')
    assert wrong['failed'] and 'state=present needs src or url' in wrong['msg']


@pytest.mark.parametrize('args, message', [
    ({'signer': '0123456789abcdef'}, 'signed by abcdef0123456789, not by 0123456789abcdef'),
    ({'checksum': 'sha256:' + '0' * 64}, 'refused'),
    ({'checksum': 'nodigest'}, 'ALGORITHM:HEX'),
])
def test_refusals_run_nothing(fake, capsys, args, message):
    answer = run_module(fake, capsys, **args)
    assert answer['failed'] and message in answer['msg']
    assert answer['runs'] == [] and not os.path.exists(fake['dest'])


def test_licence_refused_alike_in_check_mode_and_accepted_when_asked(fake, capsys, monkeypatch):
    monkeypatch.setenv('FAKE_LICENSE', 'L')
    for check in (True, False):
        refused = run_module(fake, capsys, check=check)
        assert refused['failed'] and 'accept_license' in refused['msg']
        assert refused['runs'] == [] and not os.path.exists(fake['dest'])
    digest = hashlib.sha256(b'L').hexdigest()
    for wanted in ('0' * 64, digest):
        answer = run_module(fake, capsys, accept_license=True, license_sha256=wanted)
        assert answer['license_sha256'] == digest
    assert answer['changed'] and answer['runs'] == ['--quiet --target %s --accept' % fake['dest']]


def test_url_file_scheme_with_checksum(fake, capsys):
    with open(fake['src'], 'rb') as handle:
        sha = hashlib.sha256(handle.read()).hexdigest()
    answer = run_module(fake, capsys, url='file://' + fake['src'], checksum='sha256:' + sha)
    assert answer['changed'] and answer['version'] == '1.0'
