#!/usr/bin/env python3
"""Groups a target's sources for a unity build so that no two files of a group declare the
same name at namespace scope.

A unity build compiles a group of .cpp files as one translation unit, so the names each file
keeps to itself (anonymous namespaces, static functions, file-local constants, types, aliases,
using-declarations and macros) meet the names of the other files. This script reads every
source, collects those names and every name the file uses unqualified, and places each file in
the first group that has room and with which it shares nothing: no name that one declares and
the other declares or uses, and no name that both bring in from different places. A file that
fits no group starts a new one; a file that defines a macro before an include stays alone.
Overloads, same-named helpers and names a using-directive or a macro could redirect therefore
never share a translation unit, and the compiler sees each file's own declarations as it does
in a file-by-file build.

Usage: unity_groups.py <largest group> <source>...
Prints one line per grouped source: "<group number>=<source>". A source left alone (a group of
one) is not printed, so it is compiled by itself.
"""
import re
import sys

KEYWORDS = {
    "alignas", "alignof", "auto", "bool", "char", "class", "const", "consteval", "constexpr",
    "constinit", "decltype", "double", "enum", "explicit", "extern", "final", "float", "friend",
    "inline", "int", "long", "mutable", "namespace", "noexcept", "override", "short", "signed",
    "static", "static_assert", "struct", "template", "thread_local", "typedef", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "char8_t",
    "char16_t", "char32_t", "requires", "concept", "operator", "return", "sizeof", "new",
    "delete", "this", "true", "false", "nullptr", "public", "private", "protected",
}
ALONE = '#alone'
TOKEN = re.compile(r'[A-Za-z_]\w*|::|\d[\w.\']*|\S')


def strip(text):
    """The text without comments, string and character literals, and the macros it defines.
    A file that defines a macro and includes a header after it gets ALONE among its macros:
    the header may already have been read by another file of the group without that macro."""
    out, macros, i, n = [], set(), 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == '#':
            j = i
            while True:  # a directive, with its continuation lines
                k = text.find('\n', j)
                if k < 0:
                    k = n
                if k > 0 and text[k - 1] == '\\':
                    j = k + 1
                    continue
                break
            m = re.match(r'#\s*define\s+([A-Za-z_]\w*)', text[i:k])
            if m:
                macros.add(m.group(1))
            elif macros and re.match(r'#\s*include\b', text[i:k]):
                macros.add(ALONE)
            i = k
            continue
        if c == '\n':
            line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith('//', i):
            k = text.find('\n', i)
            i = n if k < 0 else k
            continue
        if text.startswith('/*', i):
            k = text.find('*/', i + 2)
            i = n if k < 0 else k + 2
            out.append(' ')
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 24])
        if m:  # raw string
            end = ')' + m.group(1) + '"'
            k = text.find(end, i + m.end())
            i = n if k < 0 else k + len(end)
            out.append(' "" ')
            continue
        if c in '"\'':
            if c == '\'' and i > 0 and text[i - 1].isalnum():  # digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            i = j + 1
            out.append(' "" ')
            continue
        out.append(c)
        i += 1
    return ''.join(out), macros


def names_of(text):
    """The unqualified names a file declares at namespace scope (with its macros), those its
    using-declarations bring in, and every name it uses unqualified (not after '.', '->' or
    '::')."""
    body, names = strip(text)
    tokens = TOKEN.findall(body)
    def member(k):
        return k > 0 and (tokens[k - 1] in ('.', '::') or
                          (k > 1 and tokens[k - 1] == '>' and tokens[k - 2] == '-'))
    used = {t for k, t in enumerate(tokens) if re.match(r'[A-Za-z_]', t) and not member(k)}
    imported = {}
    return declared(tokens, names, imported), imported, used


def declared(tokens, names, imported):
    """Every unqualified name declared at namespace scope among the tokens; the names that
    using-declarations bring in go to imported, with where they come from."""
    i, n = 0, len(tokens)
    stmt = []

    def skip_block(k):  # tokens[k] is an opening bracket; returns the index after its match
        pairs = {'{': '}', '(': ')', '[': ']'}
        stack = [pairs[tokens[k]]]
        k += 1
        while k < n and stack:
            t = tokens[k]
            if t in pairs:
                stack.append(pairs[t])
            elif t == stack[-1]:
                stack.pop()
            k += 1
        return k

    def name_of(s):
        while len(s) > 1 and s[0] == '[' and s[1] == ']':  # [[attributes]]
            s = s[2:]
        if not s:
            return None
        if s[0] == 'using':
            if len(s) > 2 and s[1] != 'namespace' and s[2] == '=':
                return s[1]  # an alias
            if len(s) > 1 and s[1] != 'namespace' and re.match(r'[A-Za-z_]', s[-1]):
                imported[s[-1]] = ''.join(s[1:])  # a using-declaration brings a name in
            return None
        if s[0] == 'namespace' and len(s) > 2 and s[2] == '=':
            return s[1]
        # template headers
        while s and s[0] == 'template':
            depth, k = 0, 1
            while k < len(s):
                if s[k] == '<':
                    depth += 1
                elif s[k] == '>':
                    depth -= 1
                    if depth == 0:
                        k += 1
                        break
                k += 1
            s = s[k:]
        for kw in ('struct', 'class', 'union', 'enum', 'concept'):
            if kw in s[:4]:
                k = s.index(kw) + 1
                if k < len(s) and s[k] in ('class', 'struct'):
                    k += 1
                while k < len(s) and s[k] in ('alignas',):
                    k += 1
                if k < len(s) and re.match(r'[A-Za-z_]', s[k]) and s[k] not in KEYWORDS:
                    if k + 1 < len(s) and s[k + 1] == '::':
                        return None
                    return s[k]
                return None
        # the name before the declarator's first '(' '=' '[' '{' or the end
        last = None
        for k, t in enumerate(s):
            if t in ('(', '=', '[', '{', ':'):
                break
            if re.match(r'[A-Za-z_]', t) and t not in KEYWORDS:
                last = None if (k > 0 and s[k - 1] == '::') or (k + 1 < len(s) and s[k + 1] == '::') else t
            elif t == 'operator':
                return 'operator'
        if last is None or (last.isupper() and len(last) > 1):
            return None  # a macro's invocation (TEST, INSTANTIATE_TEST_SUITE_P, ...)
        return last

    anonymous = [False]  # per open namespace: is it an anonymous one (or inside one)
    local_kinds = {'static', 'const', 'constexpr', 'typedef', 'using', 'struct', 'class',
                   'union', 'enum', 'namespace', 'concept'}

    def add(s, function):
        # Names with external linkage (functions and variables the headers declare) are the
        # same entity in every file; only what a file keeps to itself can meet another's.
        if not (anonymous[-1] or ('static' in s) or
                (not function and 'extern' not in s and local_kinds & set(s))):
            return
        nm = name_of(s)
        if nm:
            names.add(nm)

    while i < n:
        t = tokens[i]
        if t == ';':
            add(stmt, False)
            stmt = []
            i += 1
        elif t == '}':  # the end of a namespace or extern block
            if len(anonymous) > 1:
                anonymous.pop()
            stmt = []
            i += 1
        elif t == '{':
            if stmt and stmt[0] == 'namespace':
                anonymous.append(anonymous[-1] or len(stmt) == 1)
                stmt = []  # a namespace body: its declarations are read like the file's
                i += 1
            elif stmt and stmt[0] == 'extern' and all(x == '"' for x in stmt[1:]):
                anonymous.append(anonymous[-1])
                stmt = []
                i += 1
            else:
                head = stmt
                i = skip_block(i)
                is_type = any(k in head[:4] for k in ('struct', 'class', 'union', 'enum'))
                if '(' in head and '=' not in head and not is_type:
                    add(head, True)  # a function's definition ends with its body
                    stmt = []
                else:
                    stmt = head + ['{', '}']
        elif t in ('(', '['):
            k = skip_block(i)
            macro = len(stmt) == 1 and stmt[0].isupper() and len(stmt[0]) > 1
            if macro and t == '(' and (k >= n or tokens[k] not in (';', '{')):
                stmt = []  # a macro's invocation that needs no semicolon
            else:
                stmt = stmt + [t, ')' if t == '(' else ']']
            i = k
        elif t == 'namespace' and not (stmt and stmt[-1] == 'using'):
            stmt = [t]
            i += 1
        else:
            stmt.append(t)
            i += 1
    return names


def apart(a, b):
    """Whether two files (or groups) must not share a translation unit: one declares a name
    the other declares, brings in or uses (through a using-directive or a macro, a name of one
    could otherwise be found by the other), or both bring in one name from different places."""
    own_a, imp_a, used_a = a
    own_b, imp_b, used_b = b
    if own_a & (own_b | used_b | imp_b.keys()) or own_b & (used_a | imp_a.keys()):
        return True
    return any(imp_b[k] != v for k, v in imp_a.items() if k in imp_b)


def main():
    limit = int(sys.argv[1])
    groups = []  # [own names, imported names, used names, files]
    for path in sys.argv[2:]:
        with open(path, encoding='utf-8', errors='replace') as f:
            own, imported, used = names_of(f.read())
        if ALONE in own:
            continue
        for g in groups:
            if len(g[3]) < limit and not apart((own, imported, used), (g[0], g[1], g[2])):
                g[0] |= own
                g[1].update(imported)
                g[2] |= used
                g[3].append(path)
                break
        else:
            groups.append([set(own), dict(imported), set(used), [path]])
    for number, (_, _, _, files) in enumerate(groups):
        if len(files) > 1:
            for path in files:
                print(f"{number}={path}")


if __name__ == '__main__':
    main()
