#!/usr/bin/env python3
"""Fails when an include runs against the layers of the tree.

    platform <- core/runtime <- core/data | core/mq <- core/library.cpp

  platform/            includes nothing of ours (only other platform/ files)
  core/runtime/        includes neither core/data/ nor core/mq/
  crypt/               reaches the core library only through its public header and common/
  router/modules/<m>/  includes no file of another module (modules talk through common/)

Unit tests (*_test.cpp) link their whole library and may reach any of its layers; they are
checked only by the platform, crypt and router-module rules, and may use the test helpers
(testing/).

Usage: check_layers.py <source root>
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_EXT = ('.h', '.hpp', '.c', '.cc', '.cpp')
SKIP_DIRS = {'.git', 'build', 'fuzz', 'bench', 'tests', 'testing'}


def rule_violation(path, target, is_test):
    """Why `path` may not include `target` (both relative to the root), or None."""
    if path.startswith('platform/'):
        if is_test and target.startswith('testing/'):
            return None
        if not target.startswith('platform/') and '/' in target:
            return 'platform/ includes nothing of ours but platform/'
        if target in ('TqSys.h', 'tq_version.h'):
            return 'platform/ includes nothing of ours but platform/'
    if path.startswith('core/runtime/') and not is_test:
        if target.startswith(('core/data/', 'core/mq/')):
            return 'core/runtime/ stands below core/data/ and core/mq/'
        if target == 'core/library.h':
            return 'core/runtime/ stands below the library start-up'
    if path.startswith('crypt/'):
        if target.startswith('core/') and target != 'core/include/TqSys.h':
            return 'crypt/ reaches the core library only through TqSys.h and common/'
    m = re.match(r'router/modules/([^/]+)/', path)
    if m:
        own = 'router/modules/%s/' % m.group(1)
        if target.startswith('router/') and not target.startswith(own):
            return 'a router module includes only common/ and its own folder'
    return None


def check(root):
    faults = []
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if rel_folder == '.':
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith('.')]
        for name in files:
            if not name.endswith(SOURCE_EXT):
                continue
            path = os.path.normpath(os.path.join(rel_folder, name)).replace(os.sep, '/')
            with open(os.path.join(folder, name), encoding='utf-8', errors='replace') as f:
                text = f.read()
            is_test = name.endswith('_test.cpp')
            for target in INCLUDE.findall(text):
                why = rule_violation(path, target, is_test)
                if why:
                    faults.append('%s includes "%s": %s' % (path, target, why))
    return faults


# Each rule against an include it must refuse and one it must let pass.
SELF_TEST = [
    ('platform/clock.cpp', 'platform/clock.h', False, False),
    ('platform/clock.cpp', 'common/rc.h', False, True),
    ('platform/clock.cpp', 'TqSys.h', False, True),
    ('platform/file_test.cpp', 'testing/temp_dir.h', True, False),
    ('platform/file.cpp', 'testing/temp_dir.h', False, True),
    ('core/runtime/log_file.cpp', 'core/runtime/log_impl.h', False, False),
    ('core/runtime/log_file.cpp', 'core/data/type_codes.h', False, True),
    ('core/runtime/log_file.cpp', 'core/mq/ll_msg.h', False, True),
    ('core/runtime/log_test.cpp', 'core/mq/ll_msg.h', True, False),
    ('core/library.cpp', 'core/mq/conn_factory.h', False, False),
    ('crypt/crypt_module.cpp', 'TqSys.h', False, False),
    ('crypt/crypt_module.cpp', 'core/runtime/log_impl.h', False, True),
    ('router/modules/user/user.cpp', 'router/modules/user/user.h', False, False),
    ('router/modules/user/user.cpp', 'router/modules/route/route.h', False, True),
    ('router/modules/user/user.cpp', 'router/core/host/module_host.h', False, True),
    ('router/modules/user/user.cpp', 'common/router_module.h', False, False),
]


def self_test():
    bad = 0
    for path, target, is_test, refused in SELF_TEST:
        if (rule_violation(path, target, is_test) is not None) != refused:
            print('rule fault: %s -> %s should be %s' % (path, target, 'refused' if refused else 'allowed'))
            bad += 1
    return bad


def main():
    if self_test():
        return 1
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    if faults:
        print('%d include(s) against the layers' % len(faults))
        return 1
    print('layers hold')
    return 0


if __name__ == '__main__':
    sys.exit(main())
