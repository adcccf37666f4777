# -*- coding: utf-8 -*-
"""The controller's half of the installer module: it copies src to the host."""

from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible.errors import AnsibleError
from ansible.module_utils.parsing.convert_bool import boolean
from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):
    """Copies a controller's installer file into the task's temporary directory on the host,
    runs the module on that copy as a remote_src, and removes the directory in every outcome."""

    TRANSFERS_FILES = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        del tmp
        args = self._task.args.copy()
        try:
            if args.get('src') and not boolean(args.get('remote_src', False), strict=False):
                try:
                    local = self._find_needle('files', args['src'])
                except AnsibleError as error:
                    result.update(failed=True, msg=str(error))
                    return result
                shell = self._connection._shell
                remote = shell.join_path(shell.tmpdir, 'installer-source')
                self._transfer_file(local, remote)
                self._fixup_perms2((shell.tmpdir, remote))
                args.update(src=remote, remote_src=True)
            result.update(self._execute_module(module_args=args, task_vars=task_vars))
        finally:
            self._remove_tmp_path(self._connection._shell.tmpdir)
        return result
