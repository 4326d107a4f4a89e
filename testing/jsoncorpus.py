#!/usr/bin/env python3
"""A corpus of JSON documents, valid and invalid, judged by Python's json.

Each document is printed as one line:

    <hex of the document> <json> <tokenizer> <position> <reason>

<json> is 1 when json.loads accepts the document, else 0; <position> is the
character offset json.loads names in its error (-1 when it accepts, and when
json stops at a comma the tokenizer takes, see trailing-comma below). The
documents hold ASCII only, so character and byte offsets agree.
<tokenizer> is the verdict the JSON tokenizer must give: json's verdict,
except where the tokenizer's grammar knowingly differs from JSON, named by
<reason>:
  json             the tokenizer agrees with json
  outside-grammar  json accepts a top-level scalar or an array that mixes
                   scalars, objects and arrays; the tokenizer refuses it
  trailing-comma   json refuses a comma between a closing bracket or brace
                   and the closing brace of an object; the tokenizer takes it

The documents: a hand-written table, random documents inside the
tokenizer's grammar, and mutants of those (a separator repeated, dropped or
added, a bracket dropped, added or of the other kind, neighbours swapped,
the text cut short or followed by more text). Scalars are always whole,
valid JSON tokens: the corpus is about the structure.

Usage: jsoncorpus.py [--write DIR]
  --write DIR also writes each document to DIR/<index>.json (fuzzing seeds).
"""

import json
import os
import random
import re
import sys

HAND_WRITTEN = [
    '[1,2]', '{"a":1}', '[]', '{}', ' [ ] ', '{"a":[1,2],"b":{"c":null}}',
    '[[1],[2,3],[]]', '[{"a":1},{}]', '[1,,2]', '[,1]', '[1,]', '{"a"::1}',
    '{"a":1,,"b":2}', '{,"a":1}', '{"a":1,}', '{"a":[1}', '[1}', '{"a":1]',
    '[[1}]', '{"a":{"b":1]}', '[1]]', '{}}', '[1]}', '{"a":1}}', '[1] [2]',
    '{},{}', '[1],', '{"a":[1],[2]}', '{"a":{},{}}', '[[1],"a":1]',
    '[{"a":1},"b":2]', '{"a":{"b":1},}', '{"a":[1],}', '[{"a":1},]',
    '{"a":{},,}', '1', '"a"', 'null', '[1,[2]]', '[[1],2]', '[{"a":1},[1]]',
    '{"a" 1}', '{1:2}', '[1 2]', '[:]', '{"a":}', '[', '{"a":[', '{"a"',
    '["abc', '{"a":"b', '', '   ', ']', '}', ',', ':', '[}', '{]',
    '{"a":1 "b":2}', '{"a":1:2}', '[1:2]', '{"a",1}', '[[[[[]]]]]',
    '{"a":{"b":{"c":{"d":{}}}}}', '[[[[[]]]]', '[[[[]]]]]',
]

SCALARS = ['0', '-1', '12', '3.5', '-2.5e3', '1E-2', 'true', 'false', 'null',
           '""', '"a"', '"x y"', '"q\\"q"', '"b\\\\"', '"{[,:]}"', '"\\u00e9"']


def whitespace(rng):
    return ''.join(rng.choice(' \n\t\r') for _ in range(rng.choice([0, 0, 0, 1, 2])))


def tokens_of(rng, depth, shape=None):
    """A document inside the grammar as a list of tokens."""
    if shape is None:
        shape = rng.choice('{[')
    if shape == '{':
        out = ['{']
        for i in range(rng.randint(0, 3)):
            if i:
                out.append(',')
            out += ['"k%d"' % i, ':']
            if depth < 4 and rng.random() < 0.35:
                out += tokens_of(rng, depth + 1)
            else:
                out.append(rng.choice(SCALARS))
        return out + ['}']
    out = ['[']
    kind = rng.choice(['scalar', '{', '['] if depth < 4 else ['scalar'])
    for i in range(rng.randint(0, 3)):
        if i:
            out.append(',')
        out += [rng.choice(SCALARS)] if kind == 'scalar' else tokens_of(rng, depth + 1, kind)
    return out + [']']


def mutate(rng, tokens):
    t = list(tokens)
    n = len(t)
    structural = [i for i, x in enumerate(t) if x in '{}[],:']
    separators = [i for i, x in enumerate(t) if x in ',:']
    closers = [i for i, x in enumerate(t) if x in '}]']
    kind = rng.randint(0, 8)
    if kind == 0 and separators:
        i = rng.choice(separators)
        t.insert(i, t[i])
    elif kind == 1 and separators:
        del t[rng.choice(separators)]
    elif kind == 2 and structural:
        del t[rng.choice([i for i in structural if t[i] in '{}[]'])]
    elif kind == 3:
        t.insert(rng.randint(0, n), rng.choice('{}[]'))
    elif kind == 4 and closers:
        i = rng.choice(closers)
        t[i] = '}' if t[i] == ']' else ']'
    elif kind == 5:
        t.insert(rng.randint(1, n), rng.choice(',:'))
    elif kind == 6 and n > 2:
        i = rng.randint(1, n - 2)
        t[i], t[i + 1] = t[i + 1], t[i]
    elif kind == 7:
        t = t[:rng.randint(0, n - 1)]
    else:
        t.append(rng.choice([',', ']', '}', '[]', '{}', ',{}', ',[1]']))
    return t


def join(rng, tokens):
    # Two neighbouring scalars need white space between them, or they run
    # together into one token.
    out = whitespace(rng)
    for i, x in enumerate(tokens):
        out += x
        sep = whitespace(rng)
        if not sep and i + 1 < len(tokens) and x[-1] not in '{}[],:"' and tokens[i + 1][0] not in '{}[],:"':
            sep = ' '
        out += sep
    return out


def in_grammar(value):
    """A top-level object or array whose arrays never mix kinds."""
    def kind(v):
        return 'o' if isinstance(v, dict) else 'a' if isinstance(v, list) else 's'

    def homogeneous(v):
        if isinstance(v, dict):
            return all(homogeneous(x) for x in v.values())
        if isinstance(v, list):
            return len({kind(x) for x in v}) <= 1 and all(homogeneous(x) for x in v)
        return True
    return kind(value) != 's' and homogeneous(value)


TOKEN = re.compile(r'"(?:[^"\\]|\\.)*"|[{}\[\],:]|[^\s{}\[\],:"]+|\S')


def judge(document):
    try:
        value = json.loads(document)
    except json.JSONDecodeError as error:
        # The lenient comma: dropped between a closing bracket or brace and
        # a closing brace.
        tokens = TOKEN.findall(document)
        kept = [x for i, x in enumerate(tokens)
                if not (x == ',' and 0 < i < len(tokens) - 1 and tokens[i - 1] in '}]' and tokens[i + 1] == '}')]
        if kept != tokens:
            try:
                if in_grammar(json.loads(' '.join(kept))):
                    return 0, 1, error.pos, 'trailing-comma'
            except json.JSONDecodeError:
                pass
        before = document[:error.pos].rstrip()
        lenient = (document[error.pos:error.pos + 1] == '}' and before.endswith(',') and
                   before[:-1].rstrip()[-1:] in ('}', ']'))
        return 0, 0, -1 if lenient else error.pos, 'json'
    if in_grammar(value):
        return 1, 1, -1, 'json'
    return 1, 0, -1, 'outside-grammar'


def main():
    rng = random.Random(20270311)
    documents = list(HAND_WRITTEN)
    for _ in range(250):
        tokens = tokens_of(rng, 0)
        documents.append(join(rng, tokens))
        for _ in range(3):
            documents.append(join(rng, mutate(rng, tokens)))
    folder = None
    if len(sys.argv) == 3 and sys.argv[1] == '--write':
        folder = sys.argv[2]
        os.makedirs(folder, exist_ok=True)
    elif len(sys.argv) != 1:
        sys.exit(__doc__)
    for index, document in enumerate(documents):
        verdict, expected, position, reason = judge(document)
        print(document.encode().hex() or '-', verdict, expected, position, reason)
        if folder:
            with open(os.path.join(folder, 'seed%04d.json' % index), 'w') as out:
                out.write(document)


if __name__ == '__main__':
    main()
