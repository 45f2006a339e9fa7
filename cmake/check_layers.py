#!/usr/bin/env python3
"""Fails when an include runs against the layers of the tree.

The map of the tree (LAYOUT.md) as a table: one row per folder with what the files of that
folder may include. An include is allowed when its target falls under one entry of the row:

  PUBLIC    a library's public header (include/<Name>.h, by name or by path) or tq_version.h
  OWN       the row's own folder: a file whose folder has the same row (for a row with a '*'
            segment, the same folder in place of the '*'); a quoted name without a folder is
            found beside the including file, so it is the own folder too
  a/b/      anything under that folder
  a/b/c.h   that one file
  IN a/b/   a file of that folder itself (not of its subfolders)

A folder takes the row of its most specific pattern (more literal segments first, then the
longer one); '*' stands for one folder name. A folder <x>/testing/ without a row of its own
holds the test helpers of <x>: it takes <x>'s row, with <x> itself and the shared testing/
added. The public-header folders (<x>/include/) include only public headers.

Test files (*_test.cpp, *_test_support.h, *_test_util.h, *_doubles.h, and everything in a
testing/ folder) may also include the shared helpers (testing/), their own folder's test
helpers (<own>/testing/), the test helpers of any library outside router/ (a file of those
names or in a <x>/testing/ folder), and what their row lists under `tests`. Everything else is checked as production code. Nothing is skipped but
the build trees.

Usage: check_layers.py <source root>
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
SOURCE_EXT = ('.h', '.hpp', '.c', '.cc', '.cpp')
SKIP_DIRS = {'.git', 'build'}
TEST_FILE = re.compile(r'(_test\.cpp|_test\.h|_test_support\.h|_test_util\.h|_doubles\.h)$')
# Public headers known before their library lands (the tree's own include/ folders add theirs).
PUBLIC_HEADERS = {'tq_version.h', 'TqSys.h', 'TqCrypt.h', 'TqDB.h', 'TqDBODBC.h', 'TqTbl.h',
                  'TqSysExt.h', 'TqReplClient.h', 'TqReplServer.h', 'TqAutomation.h',
                  'TqClientGate.h'}

P, OWN, IN = 'PUBLIC', 'OWN', 'IN '
# The libraries every row may build on: the OS stand-ins and the contracts.
BASE = [P, 'platform/', 'common/']
# The router modules' contract: the contracts (common/, common/router_module.h first), the
# router's shared helpers, the public headers and the LLMsg framing.
MODULE = BASE + ['router/common/', 'core/mq/ll_msg.h', OWN]


def row(folder, allowed, why, ok, bad, tests=()):
    """folder: the pattern; allowed: the entries; why: the rule in words; ok and bad: an
    include (file, target) the row must let pass and one it must refuse; tests: what the
    row's test files may include besides."""
    return {'folder': folder, 'allowed': list(allowed), 'why': why, 'ok': ok, 'bad': bad,
            'tests': list(tests)}


TABLE = [
    # platform/: the one seam where the operating system shows.
    row('platform/', ['platform/'],
        'platform/ includes nothing of ours but platform/',
        ('platform/clock.cpp', 'platform/clock.h'), ('platform/clock.cpp', 'TqSys.h')),
    row('platform/automation/', ['platform/'],
        'the automation runtime stands on platform/ alone',
        ('platform/automation/variant.cpp', 'platform/area.h'),
        ('platform/automation/variant.cpp', 'common/rc.h')),
    # common/: contracts between libraries, and the formats two deliverables speak.
    row('common/', [P, 'platform/', OWN],
        'common/ holds contracts over the public headers and platform/',
        ('common/plugin.h', 'platform/dynlib.h'), ('common/plugin.h', 'core/mq/ll_msg.h')),
    row('common/wire/', [P, 'platform/', 'common/', OWN],
        'common/wire/ draws formats over common/ and the public headers',
        ('common/wire/fast_link_record.cpp', 'common/bytes.h'),
        ('common/wire/handshake_wire.h', 'router/modules/crypto/conn_crypto.h')),
    # core/ (libTqSys.so): platform <- core/runtime <- core/data <- core/mq <- core/library.cpp
    row('core/runtime/', BASE + [OWN],
        'core/runtime/ stands below core/data/, core/mq/ and the library start-up',
        ('core/runtime/log_file.cpp', 'core/runtime/log_impl.h'),
        ('core/runtime/log_file.cpp', 'core/mq/ll_msg.h'),
        tests=['core/']),
    row('core/data/', BASE + ['core/runtime/', OWN],
        'core/data/ stands on core/runtime/ and below core/mq/',
        ('core/data/record.cpp', 'core/runtime/log_impl.h'),
        ('core/data/record.cpp', 'core/mq/ll_msg.h'),
        tests=['core/']),
    row('core/mq/', BASE + ['core/runtime/', 'core/data/', OWN],
        'core/mq/ stands on core/runtime/ and core/data/, below the library start-up',
        ('core/mq/ll_msg.cpp', 'core/data/type_codes.h'),
        ('core/mq/ll_msg.cpp', 'core/library.h'),
        tests=['core/']),
    row('core/', BASE + ['core/runtime/', 'core/data/', 'core/mq/', OWN],
        'the library start-up includes its own layers only',
        ('core/library.cpp', 'core/mq/conn_factory.h'),
        ('core/library.cpp', 'db/shared/sql_text.h')),
    row('crypt/', BASE + [OWN],
        'crypt/ reaches the core library only through TqSys.h and common/',
        ('crypt/crypt_module.cpp', 'TqSys.h'),
        ('crypt/crypt_module.cpp', 'core/runtime/log_impl.h')),
    # db/ (libTqDB.so) and its drivers.
    row('db/', BASE + [OWN],
        'libTqDB includes no driver and no core internals',
        ('db/exports.cpp', 'db_limits.h'), ('db/exports.cpp', 'db/odbc/connection.h')),
    row('db/shared/', BASE + [OWN],
        'db/shared/ (compiled into every driver) stands on the public headers',
        ('db/shared/sql_text.cpp', 'db/shared/sql_text.h'),
        ('db/shared/sql_text.cpp', 'db/exports.h')),
    row('db/*/', BASE + ['db/shared/', OWN],
        'a DB driver includes db/shared/ and its own folder, never another driver',
        ('db/odbc/stmt.cpp', 'db/shared/sql_text.h'),
        ('db/odbc/stmt.cpp', 'db/sqlite3/values.h')),
    # tbl/ (libTqTbl.so): the API and driver manager, and the built-in ISAM engine.
    row('tbl/', BASE + ['tbl/isam/', OWN],
        'libTqTbl includes no core or DB internals',
        ('tbl/table.cpp', 'tbl/include/TqTbl.h'), ('tbl/table.cpp', 'core/data/record.h')),
    row('tbl/*/', BASE + ['tbl/', OWN],
        'a table engine or test driver stands on libTqTbl\'s folder and the contracts',
        ('tbl/isam/isam_driver.cpp', 'common/tbl_driver.h'),
        ('tbl/isam/isam_driver.cpp', 'db/shared/sql_text.h')),
    # sysext/ (libTqSysExt.so): vm/, acl/, p1/, lrpc/, frame/ side by side.
    row('sysext/*/', BASE + [OWN],
        'a part of libTqSysExt includes no other part',
        ('sysext/vm/executor.cpp', 'TqSysExt.h'), ('sysext/vm/executor.cpp', 'sysext/acl/acl.h')),
    row('sysext/testing/', BASE + ['testing/', OWN],
        'the test helpers of libTqSysExt stand on its public header',
        ('sysext/testing/vm.h', 'TqSysExt.h'),
        ('sysext/testing/vm.h', 'sysext/vm/executor.h')),
    # router/ (TqMQRouter).
    row('router/', BASE + ['router/common/', 'router/core/host/', OWN],
        'the router program starts the module host',
        ('router/main.cpp', 'router/core/host/module.h'),
        ('router/main.cpp', 'router/modules/route/route.h')),
    row('router/common/', BASE + [OWN],
        'router/common/ stands below every part of the router',
        ('router/common/bytes_wlen.h', 'common/router_module.h'),
        ('router/common/bytes_wlen.h', 'router/core/engine/bytes_buffers.h')),
    row('router/core/engine/', BASE + ['router/common/', OWN],
        'the router\'s runtime layer stands below its host and links',
        ('router/core/engine/iocp.cpp', 'router/common/critical.h'),
        ('router/core/engine/iocp.cpp', 'router/core/host/module.h')),
    row('router/core/host/', BASE + ['router/common/', 'router/core/engine/', 'core/mq/ll_msg.h',
                                     OWN],
        'the module host stands on the runtime layer and below the links',
        ('router/core/host/module.cpp', 'router/core/engine/thread.h'),
        ('router/core/host/module.cpp', 'router/core/links/manager.h')),
    row('router/core/links/', BASE + ['router/common/', 'router/core/engine/',
                                      'router/core/host/', 'core/mq/ll_msg.h', OWN],
        'the links stand on the host and the runtime layer and include no module',
        ('router/core/links/data_disp.cpp', 'router/core/host/links_seam.h'),
        ('router/core/links/data_disp.cpp', 'router/modules/crypto/conn_crypto.h'),
        tests=['router/core/']),
    row('router/modules/*/', MODULE,
        'a router module includes common/, router/common/, the public headers, '
        'core/mq/ll_msg.h and its own folder',
        ('router/modules/user/user.cpp', 'router/common/live_counter.h'),
        ('router/modules/user/user.cpp', 'router/modules/route/route.h')),
    row('router/grnt/', MODULE,
        'guaranteed delivery and the splitter are router modules',
        ('router/grnt/grnt.cpp', 'core/mq/ll_msg.h'),
        ('router/grnt/grnt.cpp', 'router/core/engine/iocp.h'),
        tests=['router/core/']),
    # repl/: the replication deliverables over one static library.
    row('repl/shared/', BASE + [OWN],
        'repl/shared/ stands below every replication deliverable',
        ('repl/shared/codec.cpp', 'common/wire/repl_protocol.h'),
        ('repl/shared/codec.cpp', 'repl/client/client.h')),
    row('repl/*/', BASE + ['repl/shared/', OWN],
        'a replication deliverable includes repl/shared/, never a sibling deliverable',
        ('repl/client/client.cpp', 'repl/shared/codec.h'),
        ('repl/client/client.cpp', 'repl/server/server.h'),
        tests=['repl/testing/', 'repl/server/testing/']),
    row('repl/testing/', BASE + ['repl/shared/', 'testing/', OWN],
        'the replication test helpers stand on repl/shared/ and the public headers',
        ('repl/testing/server_stand_in.cpp', 'repl/shared/codec.h'),
        ('repl/testing/server_stand_in.cpp', 'router/core/engine/iocp.h')),
    # clientgate/: one source built twice.
    row('clientgate/', BASE + [OWN],
        'the client gate stands on the public headers (TqAutomation.h among them)',
        ('clientgate/gate.cpp', 'platform/automation/variant.h'),
        ('clientgate/gate.cpp', 'core/mq/mq_connection.h')),
    # tools/<t>/: programs over the public headers and the wire formats, never router/.
    row('tools/*/', BASE + [OWN],
        'a tool includes the public headers, common/ and its own folder, never router/',
        ('tools/authserver/auth_tokens.cpp', 'common/wire/handshake_wire.h'),
        ('tools/authserver/auth_tokens.cpp', 'router/modules/crypto/handshake_wire.h')),
    row('tools/replinter/', BASE + ['repl/shared/', OWN],
        'the replication intermediary compiles in the replication DB utilities of repl/shared/',
        ('tools/replinter/db_wrapper.cpp', 'repl/shared/repl_db_utils.h'),
        ('tools/replinter/db_wrapper.cpp', 'repl/server/repl_db.h')),
    row('examples/', [P, OWN],
        'the examples use the public headers only',
        ('examples/publisher.cpp', 'TqSys.h'), ('examples/publisher.cpp', 'core/mq/ll_msg.h')),
    # Shared test helpers, end-to-end tests, fuzz targets, benchmarks.
    row('testing/', BASE + ['core/mq/', 'router/core/', OWN],
        'the shared test helpers reach the MQ client and the router\'s core, never a module',
        ('testing/module_host.h', 'router/core/host/llmsg_dispatch.h'),
        ('testing/module_host.h', 'router/modules/route/route.h')),
    row('testing/authserver/', BASE + ['testing/', 'tools/authserver/auth_tokens.h'],
        'the token helper reaches the authentication server\'s token code alone',
        ('testing/authserver/token_server.cpp', 'tools/authserver/auth_tokens.h'),
        ('testing/authserver/token_server.cpp', 'router/modules/crypto/conn_crypto.h')),
    row('testing/lrpcq_peer/', BASE + ['core/mq/', 'testing/', OWN],
        'the local-queue peer program speaks the MQ client\'s local queue',
        ('testing/lrpcq_peer/lrpcq_test_peer.cpp', 'core/mq/lrpcq_ring.h'),
        ('testing/lrpcq_peer/lrpcq_test_peer.cpp', 'router/core/links/lrpcq_connection.h')),
    row('testing/gate_responder/', [P, OWN],
        'the gate\'s responder program is an MQ client over the public headers alone',
        ('testing/gate_responder/gate_responder.cpp', 'TqSysExt.h'),
        ('testing/gate_responder/gate_responder.cpp', 'core/mq/mq_connection.h')),
    row('testing/repl_publisher/', [P, OWN],
        'the publisher program of the end-to-end tests uses the public headers only',
        ('testing/repl_publisher/repl_publisher.cpp', 'TqReplServer.h'),
        ('testing/repl_publisher/repl_publisher.cpp', 'repl/server/channel.h')),
    row('tests/', BASE + ['core/', 'db/testing/', 'repl/shared/', 'testing/', 'tools/replinter/',
                       OWN],
        'the end-to-end tests run deliverables and include no router internals',
        ('tests/mq_tcp_e2e_test.cpp', 'core/mq/mq_connection.h'),
        ('tests/mq_tcp_e2e_test.cpp', 'router/core/links/manager.h')),
    row('tests/router_doubles/', BASE + ['router/common/', 'router/core/', 'testing/', OWN],
        'the router test variant links the real host and runtime, and doubles of the modules',
        ('tests/router_doubles/module_doubles.cpp', 'router/core/host/links_seam.h'),
        ('tests/router_doubles/module_doubles.cpp', 'router/modules/route/route.h')),
    row('fuzz/', BASE + ['core/', 'repl/shared/', 'repl/client/', 'repl/server/native_filter.h',
                        'testing/', OWN],
        'the fuzz targets reach the parsers of the libraries, never the router',
        ('fuzz/ll_header_fuzz.cpp', 'core/mq/ll_msg.h'),
        ('fuzz/ll_header_fuzz.cpp', 'router/core/links/data_disp.h')),
    row('bench/', BASE + ['core/', 'repl/shared/', 'repl/server/repl_db.h', 'repl/testing/',
                          'router/common/', 'router/core/', 'testing/', 'tools/commonvolat/',
                          'tools/replinter/', OWN],
        'the benchmarks reach the libraries and the router\'s core, never a module',
        ('bench/link_bench.cpp', 'router/core/links/links_doubles.h'),
        ('bench/link_bench.cpp', 'router/modules/route/route.h')),
]

# A test file may also include these, besides its row's `tests`.
TESTS_ALWAYS = ['testing/']
# Test files checked by the self-test beside the rows: (file, target, refused).
TEST_CASES = [
    ('platform/file_test.cpp', 'testing/temp_dir.h', False),
    ('platform/file.cpp', 'testing/temp_dir.h', True),
    ('core/runtime/log_test.cpp', 'core/mq/ll_msg.h', False),
    ('tbl/isam/key_functions_test.cpp', 'testing/schemes.h', False),
    ('tbl/isam/key_functions.cpp', 'testing/schemes.h', True),
    ('tbl/tbl_api_test.cpp', 'tbl/testing/tables.h', False),
    ('router/core/engine/iocp_test.cpp', 'router/core/engine/testing/engine.h', False),
    ('router/core/engine/iocp.cpp', 'router/core/engine/testing/engine.h', True),
    ('router/modules/user/user_test.cpp', 'router/modules/user/testing/user.h', False),
    ('router/modules/user/user_test.cpp', 'router/grnt/testing/fragments.h', True),
    ('router/modules/replica/replica_test.cpp', 'common/wire/testing/fast_link_record_builder.h',
     False),
    ('router/modules/crypto/crypto_test_support.h', 'tools/authserver/auth_tokens.h', True),
    ('router/modules/user/user_test.cpp', 'router/modules/crypto/crypto_test_support.h', True),
    ('router/grnt/splitter_test.cpp', 'router/core/links/testing/links.h', False),
    ('router/core/links/testing/doubles.h', 'router/core/host/testing/host.h', False),
    ('db/testing/odbc_backends.h', 'TqDB.h', False),
    ('db/testing/odbc_backends.h', 'db/odbc/connection.h', True),
    ('common/wire/testing/fast_link_record_builder.h', 'router/common/bytes_wlen.h', True),
    ('tools/locpwdsutil/locpwdsutil_test.cpp', 'testing/temp_dir.h', False),
    ('tools/locpwdsutil/locpwdsutil_test.cpp', 'router/core/engine/iocp.h', True),
]


def pattern_match(pattern, folder):
    """The pattern's folder with '*' filled in when folder falls under the pattern exactly
    (folder and pattern both end with '/'), else None."""
    p = pattern.strip('/').split('/')
    f = folder.strip('/').split('/')
    if len(p) != len(f):
        return None
    for a, b in zip(p, f):
        if a != '*' and a != b:
            return None
    return folder


def is_public_folder(folder):
    return folder.endswith('/include/') or folder == 'include/'


def find_row(folder):
    """(row, is helper folder) for a folder ('a/b/'), or (None, False)."""
    best = None
    for r in TABLE:
        if pattern_match(r['folder'], folder):
            literal = sum(1 for s in r['folder'].strip('/').split('/') if s != '*')
            key = (literal, len(r['folder']))
            if best is None or key > best[0]:
                best = (key, r)
    parts = folder.strip('/').split('/')
    if best and (best[1]['folder'] == folder or parts[-1] != 'testing'):
        return best[1], False
    # <x>/testing/ without a row of its own: the test helpers of <x>.
    if len(parts) >= 2 and parts[-1] == 'testing':
        parent = '/'.join(parts[:-1]) + '/'
        r, _ = find_row(parent)
        if r:
            helper = dict(r)
            helper['allowed'] = r['allowed'] + [IN + parent, 'testing/']
            helper['why'] = 'the test helpers of %s stand where %s does' % (parent, parent)
            return helper, True
    return None, False


def folder_of(path):
    d = os.path.dirname(path)
    return d + '/' if d else ''


def is_test_file(path):
    return bool(TEST_FILE.search(path)) or '/testing/' in '/' + folder_of(path)


def is_public(target, public):
    if '/' not in target:
        return target in public
    return is_public_folder(folder_of(target))


def entry_allows(entry, target, own, public):
    if entry == P:
        return is_public(target, public)
    if entry == OWN:
        return folder_of(target) == own
    if entry.startswith(IN):
        return folder_of(target) == entry[len(IN):]
    if entry.endswith('/'):
        return target.startswith(entry)
    return target == entry


def rule_violation(path, target, public=PUBLIC_HEADERS):
    """Why `path` may not include `target` (both relative to the root), or None."""
    folder = folder_of(path)
    if is_public_folder(folder):
        return None if is_public(target, public) else 'a public header includes public headers only'
    own = folder
    r, helper = find_row(folder)
    if r is None:
        return 'the folder %s has no row in the layer table' % (folder or '(root)')
    if '/' not in target and target not in public:
        return None  # found beside the including file
    if any(entry_allows(e, target, own, public) for e in r['allowed']):
        return None
    if helper or is_test_file(path):
        if any(entry_allows(e, target, own, public) for e in r['tests'] + TESTS_ALWAYS):
            return None
        # The test helpers of the file's own library.
        if target.startswith(own + 'testing/'):
            return None
        # Another library's test helper, outside the router (whose modules never meet).
        if not target.startswith('router/') and is_test_file(target):
            return None
    return r['why']


def public_headers(root):
    names = set(PUBLIC_HEADERS)
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith('.')]
        if os.path.basename(folder) == 'include':
            names.update(f for f in files if f.endswith('.h'))
    return names


def check(root):
    public = public_headers(root)
    faults = []
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith('.')]
        for name in sorted(files):
            if not name.endswith(SOURCE_EXT):
                continue
            path = os.path.normpath(os.path.join(rel_folder, name)).replace(os.sep, '/')
            with open(os.path.join(folder, name), encoding='utf-8', errors='replace') as f:
                text = f.read()
            for target in INCLUDE.findall(text):
                why = rule_violation(path, target, public)
                if why:
                    faults.append('%s includes "%s": %s' % (path, target, why))
    return faults


def self_test():
    """Each row against the include it must let pass and the one it must refuse, and the
    test-file cases."""
    cases = []
    for r in TABLE:
        cases.append((r['ok'][0], r['ok'][1], False))
        cases.append((r['bad'][0], r['bad'][1], True))
        for path in (r['ok'][0], r['bad'][0]):
            if find_row(folder_of(path))[0] is not r:
                print('rule fault: %s does not fall under the row %s' % (path, r['folder']))
                return 1
    bad = 0
    for path, target, refused in cases + TEST_CASES:
        if (rule_violation(path, target) is not None) != refused:
            print('rule fault: %s -> %s should be %s' % (path, target,
                                                          'refused' if refused else 'allowed'))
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
