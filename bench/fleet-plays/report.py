"""bench/fleet's report for one fleet size: reads the records fleet_record.py
wrote for prepare.yml, rollout.yml and plain.yml, prints each play's hosts,
changed and failed counts and wall time, the module's cost per host against
the plain copy and command, and checks what the roll-out must show. Where an
expectation needs what the installer lacks (its installation record, its
rollback), it says so and checks what that installer does instead.

    report.py WORK HOSTS FULL_HOST HAS_STATUS HAS_ROLLBACK FULL_MODULE FULL_PLAIN

FULL_MODULE and FULL_PLAIN are the versions the full-disk host holds at the
end in the module's and in the plain play's directory. Exit 1 when a check
fails."""

import json
import sys

STEPS = ('first installation', 'roll out version 2', 'version 2 again')


def load(work, name):
    with open('%s/record-%s.json' % (work, name)) as f:
        return json.load(f)['plays']


def tally(play):
    hosts = play['hosts']
    return {
        'hosts': sorted(hosts),
        'changed': sorted(h for h, c in hosts.items() if c['changed'] and not c['failed']),
        'failed': sorted(h for h, c in hosts.items() if c['failed'] or c['unreachable']),
        'wall': play['end'] - play['start'],
    }


def print_tables(module, plain, count):
    print('| play | batches | hosts | changed | failed | wall s |')
    print('|---|---:|---:|---:|---:|---:|')
    for play in module + plain:
        t = tally(play)
        print('| %s | %d | %d | %d | %s | %.1f |'
              % (play['name'], len(play['batches']), len(t['hosts']), len(t['changed']),
                 ', '.join(t['failed']) or 0, t['wall']))
    print()
    print('| play | module s | plain s | module - plain, ms per host |')
    print('|---|---:|---:|---:|')
    for m, p, step in zip(module, plain, STEPS):
        tm, tp = tally(m)['wall'], tally(p)['wall']
        print('| %s | %.1f | %.1f | %+.0f |' % (step, tm, tp, (tm - tp) * 1000 / count))
    print()


def check_shape(kind, plays, count, full):
    """What both roll-outs must show with any installer: every host installs
    version 1; the update fails on the full-disk host alone, the others
    complete in spite of it; the second play runs on those that completed."""
    first, rollout, again = [tally(p) for p in plays]
    others = count - 1
    problems = []
    if len(first['changed']) != count or first['failed']:
        problems.append('%s: the first installation did not change all %d hosts' % (kind, count))
    if rollout['failed'] != [full]:
        problems.append('%s: the roll-out failed on %s, not on the full-disk host %s alone'
                        % (kind, rollout['failed'], full))
    if len(rollout['changed']) != others:
        problems.append('%s: the roll-out changed %d hosts, not the %d with room'
                        ' (did max_fail_percentage stop it?)'
                        % (kind, len(rollout['changed']), others))
    if len(again['hosts']) != others or full in again['hosts'] or again['failed']:
        problems.append('%s: the second play ran on %s, failed on %s; expected the %d that'
                        ' completed' % (kind, again['hosts'], again['failed'], others))
    return problems


def check_expected(module, full_result, has, full_module):
    """The roll-out's own promises, each checked where the installer has what
    it needs, and else what that installer does instead."""
    problems = []
    again = tally(module[2])
    rolled_back = full_result.get('rolled_back')
    if has['rollback']:
        met = rolled_back is True and full_module == '1.0'
        print('Expected: the full-disk host rolls back to version 1 -> %s'
              % ('met' if met else 'NOT MET'))
        if not met:
            problems.append('module: the full-disk host did not roll back to version 1')
    else:
        print('Expected: the full-disk host rolls back -> waits for rollback (this installer has'
              ' no --rollback-on-failure): the task fails with the installer\'s own line above,'
              ' and the host is left with version %s' % full_module)
        if rolled_back:
            problems.append('module: a roll-back reported without --rollback-on-failure')
    if has['status']:
        print('Expected: the second play is all ok -> %s (changed=%d)'
              % ('NOT MET' if again['changed'] else 'met', len(again['changed'])))
        if again['changed']:
            problems.append('module: the second play changed %s' % again['changed'])
    else:
        print('Expected: the second play is all ok -> waits for the installation record (this'
              ' installer has no --status): changed=%d of %d, as a re-run rewrites every'
              ' program file' % (len(again['changed']), len(again['hosts'])))
        if again['changed'] != again['hosts']:
            problems.append('module: without --status every host of the second play must'
                            ' report changed')
    return problems


def main():
    work, count, full = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    has = {'status': sys.argv[4] == 'true', 'rollback': sys.argv[5] == 'true'}
    full_module, full_plain = sys.argv[6], sys.argv[7]
    module = load(work, 'prepare')[:1] + load(work, 'rollout')
    plain = load(work, 'prepare')[1:] + load(work, 'plain')
    print_tables(module, plain, count)

    full_result = module[1]['hosts'][full]['module']
    print('The full-disk host %s: rc %s, rolled back: %s; it holds version %s through the'
          ' module, %s through the plain play'
          % (full, full_result.get('rc'), full_result.get('rolled_back'), full_module,
             full_plain))
    for line in (full_result.get('failures') or [full_result.get('msg') or ''])[:3]:
        print('  ' + line)
    problems = (check_shape('module', module, count, full) +
                check_shape('plain', plain, count, full) +
                check_expected(module, full_result, has, full_module))
    for problem in problems:
        print('FAILED: ' + problem)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
