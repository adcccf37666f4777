# -*- coding: utf-8 -*-
"""bench/fleet's record of a playbook run: for each play its start and end on
the controller's clock and, per host, how many tasks were ok, changed or
failed, with what the installer module returned. It is written as JSON to the
file FLEET_RECORD names when the run ends, beside the normal screen output.
Only ansible-core's own callback interface is used: the bench must run where
only ansible-core is installed."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

import json
import os
import time

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = '''
    name: fleet_record
    type: notification
    short_description: bench/fleet's per-play timings and per-host counts
    description: Writes each play's wall time, its batches' and per-host task counts to the file
      FLEET_RECORD names.
'''

# What the installer module returns that the bench reports.
MODULE_KEYS = ('rc', 'ran', 'rolled_back', 'version', 'previous_version', 'failures', 'msg')


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'notification'
    CALLBACK_NAME = 'fleet_record'
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super().__init__()
        self.plays = []
        self.batch_start = None

    def _close_batch(self):
        if self.plays and self.plays[-1]['end'] is None:
            self.plays[-1]['end'] = time.time()
            self.plays[-1]['batches'].append(self.plays[-1]['end'] - self.batch_start)

    def v2_playbook_on_play_start(self, play):
        # With serial, each batch starts the play again (a copy of the same
        # play, of the same id): a batch adds to its play's record.
        self._close_batch()
        self.batch_start = time.time()
        if self.plays and self.plays[-1]['id'] == play._uuid:
            self.plays[-1]['end'] = None
            return
        self.plays.append({'name': play.get_name(), 'id': play._uuid, 'start': self.batch_start,
                           'end': None, 'batches': [], 'hosts': {}})

    def _host(self, result):
        hosts = self.plays[-1]['hosts']
        return hosts.setdefault(result._host.get_name(),
                                {'ok': 0, 'changed': 0, 'failed': 0, 'skipped': 0,
                                 'unreachable': 0, 'module': {}})

    def _count(self, result, kind):
        host = self._host(result)
        host[kind] += 1
        if kind in ('ok', 'failed') and result._result.get('changed'):
            host['changed'] += 1
        if result._task.action.endswith('installer'):
            host['module'] = dict((k, result._result.get(k)) for k in MODULE_KEYS)
        elif kind == 'failed':
            host['module'] = {'msg': result._result.get('msg'),
                              'rc': result._result.get('rc'),
                              'stderr': result._result.get('stderr')}

    def v2_runner_on_ok(self, result):
        self._count(result, 'ok')

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._count(result, 'failed')

    def v2_runner_on_skipped(self, result):
        self._count(result, 'skipped')

    def v2_runner_on_unreachable(self, result):
        self._count(result, 'unreachable')

    def v2_playbook_on_stats(self, stats):
        self._close_batch()
        with open(os.environ['FLEET_RECORD'], 'w') as out:
            json.dump({'plays': self.plays}, out, indent=1)
