#!/usr/bin/python3
"""An independent reader of subscription-data payloads, standard library only.

A payload is word 0 (no meaning), the event count (word 1), then the
events: whole events in the plain form, or compact headers and data in the
compacted form. `read_plain` and `read_compacted` return the events as
dictionaries of their values; `check` compares the events a formatter wrote
with the events it was given.

Run as `eventpayload.py --check FILE`: every line of FILE reads
    NAME plain|compacted TICKFLAGS EXTENSION COUNT ORIGINALS PAYLOAD
(ORIGINALS the given events back to back, hex, "-" when none; PAYLOAD the
written payload, hex). Prints "checked N payloads", or the first mismatch
and exits with 1.
"""

import math
import struct
import sys

ALL_ONES32 = 0xFFFFFFFF
ALL_ONES64 = 0xFFFFFFFFFFFFFFFF
NAN32 = struct.pack('>f', math.nan).hex()
NAN64 = struct.pack('>d', math.nan).hex()


class PayloadError(Exception):
    pass


def u32(data, pos):
    if pos + 4 > len(data):
        raise PayloadError('word past the end at %d' % pos)
    return struct.unpack_from('>I', data, pos)[0]


def read_fields(data):
    """The tick fields filling `data` exactly: (type, id, null, data hex)."""
    fields = []
    pos = 0
    while pos < len(data):
        if pos + 4 > len(data):
            raise PayloadError('field header past the end')
        head, fid = struct.unpack_from('>HH', data, pos)
        length = head & 0x1FF
        long_form = bool(head & 0x200)
        null = False
        start = pos + 4
        if long_form:
            if pos + 8 > len(data):
                raise PayloadError('long field header past the end')
            second = u32(data, pos + 4)
            length |= (second & 0x7FFFFF) << 9
            null = bool(second & 0x800000)
            start = pos + 8
        if length <= 0 or pos + length > len(data) or length < start - pos:
            raise PayloadError('field of length %d at %d' % (length, pos))
        fields.append((head >> 11, fid, null, data[start:pos + length].hex()))
        pos += length
    return fields


def body_of(fmt, data):
    if fmt in (0, 2, 6):
        return ('fields', read_fields(data))
    return ('raw', data.hex())


def read_plain_event(data, pos):
    """One whole event at `pos`: (event, its length in bytes)."""
    if pos + 16 > len(data):
        raise PayloadError('event header past the end at %d' % pos)
    sid, time, flags, low, eid = struct.unpack_from('>QIBBH', data, pos)
    fmt = flags >> 4
    words = low
    head = 16
    if flags & 1:
        high_len, high_id = struct.unpack_from('>HH', data, pos + 16)
        words |= high_len << 8
        eid |= high_id << 16
        head = 20
    length = words * 4
    if length < head or pos + length > len(data):
        raise PayloadError('event length %d at %d' % (length, pos))
    event = data[pos:pos + length]
    ext = None
    if flags & 4:
        word = u32(event, head)
        count = word & 0xF
        ext = {'subtype': (word >> 8) & 3, 'initpaint': (word >> 10) & 3}
        at = head + 4
        for bit, name in ((0x10, 'seqno'), (0x20, 'publisherId'), (0x40, 'dataSourceId'), (0x80, 'groupId')):
            if word & bit:
                ext[name] = u32(event, at)
                at += 4
        if count < 1 or at > head + count * 4:
            raise PayloadError('extension of %d words too short' % count)
        head += count * 4
        if head > length:
            raise PayloadError('extension past the event')
    result = {'streamId': sid, 'eventTime': time, 'format': fmt, 'trace': bool(flags & 8),
              'eventId': eid, 'ext': ext, 'value': None, 'size': None,
              'shortFlags': None, 'longFlags': None, 'body': None}
    trailer = bool(flags & 2)
    if fmt in (1, 2, 5, 6):
        wide = fmt in (5, 6)
        value_len = 8 if wide else 4
        result['value'] = event[head:head + value_len].hex()
        result['size'] = u32(event, head + value_len)
        after = head + value_len + 4
        if fmt in (1, 5):
            if trailer:
                result['shortFlags'] = u32(event, after) if length > after else ALL_ONES32
                if words == (9 if wide else 8) + (1 if flags & 1 else 0):
                    result['longFlags'] = u32(event, after + 4)
            if length > after and not trailer:
                raise PayloadError('CLASSIC event with words after its size')
        else:
            end = length
            if trailer:
                result['shortFlags'] = u32(event, length - 8)
                result['longFlags'] = u32(event, length - 4)
                end -= 8
            if end < after:
                raise PayloadError('hybrid event too short')
            result['body'] = body_of(fmt, event[after:end])
    else:
        result['body'] = body_of(fmt, event[head:])
    return result, length


def payload_count(data):
    if len(data) < 8:
        raise PayloadError('payload under 8 bytes')
    return u32(data, 4)


def read_plain(data):
    count = payload_count(data)
    events = []
    pos = 8
    while pos < len(data):
        event, length = read_plain_event(data, pos)
        events.append(event)
        pos += length
    if len(events) != count:
        raise PayloadError('count %d but %d events' % (count, len(events)))
    return events


class Cursor:
    def __init__(self, data, pos):
        self.data = data
        self.pos = pos

    def byte(self):
        if self.pos >= len(self.data):
            raise PayloadError('byte past the end')
        b = self.data[self.pos]
        self.pos += 1
        return b

    def varint(self, bits):
        value = 0
        for _ in range(10 if bits == 64 else 5):
            b = self.byte()
            value = (value << 7) | (b & 0x7F)
            if not b & 0x80:
                if value >> bits:
                    raise PayloadError('varint over %d bits' % bits)
                return value
        raise PayloadError('varint too long')

    def take(self, n):
        if self.pos + n > len(self.data):
            raise PayloadError('%d bytes past the end' % n)
        chunk = self.data[self.pos:self.pos + n]
        self.pos += n
        return chunk


def read_compacted(data):
    count = payload_count(data)
    reg = {'streamId': ALL_ONES64, 'value64': NAN64, 'eventTime': ALL_ONES32, 'value32': NAN32,
           'size': ALL_ONES32, 'shortFlags': ALL_ONES32, 'longFlags': ALL_ONES32,
           'publisherId': ALL_ONES32, 'dataSourceId': ALL_ONES32, 'groupId': ALL_ONES32}
    events = []
    cur = Cursor(data, 8)
    while cur.pos < len(data):
        e = cur.byte()
        b = d = f = None
        last = e
        if e & 0x80:
            b = last = cur.byte()
            if b & 0x08:
                d = last = cur.byte()
                if d & 0x80:
                    f = last = cur.byte()
        while last & 0x80:
            last = cur.byte()
        if b is not None:
            fmt = b >> 4
        else:
            fmt = 5 if e & 0x04 else 1
        id_code = (e >> 5) & 3
        eid = id_code if id_code else cur.varint(32)
        if e & 0x10:
            reg['streamId'] = cur.varint(64)
        if e & 0x08:
            reg['eventTime'] = cur.varint(32)
        if (e & 0x06) == 0x06:
            raise PayloadError('both value sizes announced')
        if e & 0x04:
            reg['value64'] = cur.take(8).hex()
        if e & 0x02:
            reg['value32'] = cur.take(4).hex()
        if e & 0x01:
            reg['size'] = cur.varint(32)
        code = b & 7 if b is not None else 0
        if code == 7:
            raise PayloadError('tick-flags code 7')
        if code in (4, 5, 6):
            reg['shortFlags'] = cur.varint(32)
        if code in (3, 5):
            reg['longFlags'] = cur.varint(32)
            if fmt in (1, 5):
                cur.take(((reg['longFlags'] >> 16) & 0xFF) * 4)
        ext = None
        if d is not None:
            ext = {'subtype': f & 3 if f is not None else 0,
                   'initpaint': (f >> 2) & 3 if f is not None else 0}
            if f is not None and f & 0xF0:
                raise PayloadError('subtype byte bits 4-7 set')
            for shift, name in ((5, 'groupId'), (3, 'dataSourceId'), (1, 'publisherId')):
                idc = (d >> shift) & 3
                if idc == 2:
                    reg[name] = cur.varint(32)
                if idc:
                    ext[name] = reg[name]
            if d & 1:
                ext['seqno'] = cur.varint(32)
        event = {'streamId': reg['streamId'], 'eventTime': reg['eventTime'], 'format': fmt,
                 'trace': False, 'eventId': eid, 'ext': ext, 'value': None, 'size': None,
                 'shortFlags': None, 'longFlags': None, 'body': None}
        if fmt in (1, 2, 5, 6):
            event['value'] = reg['value64'] if fmt in (5, 6) else reg['value32']
            event['size'] = reg['size']
        if code:
            event['shortFlags'] = reg['shortFlags']
            if code not in (2, 4):
                event['longFlags'] = reg['longFlags']
        if fmt not in (1, 5):
            words = cur.varint(32)
            event['body'] = body_of(fmt, cur.take(words * 4))
        events.append(event)
    if len(events) != count:
        raise PayloadError('count %d but %d events' % (count, len(events)))
    return events


def expected(original, compacted, tick_flags, extension):
    """What a formatter with these switches keeps of an event."""
    event = dict(original)
    if not extension:
        event['ext'] = None
    if compacted:
        event['trace'] = False
        if not tick_flags:
            event['shortFlags'] = event['longFlags'] = None
    return event


def check(path):
    checked = 0
    with open(path) as lines:
        for line in lines:
            name, form, tick_flags, extension, count, originals, payload = line.split()
            compacted = form == 'compacted'
            given = bytes.fromhex('' if originals == '-' else originals)
            try:
                wanted = [expected(e, compacted, tick_flags == '1', extension == '1')
                          for e in read_plain(struct.pack('>II', 0, int(count)) + given)]
                got = (read_compacted if compacted else read_plain)(bytes.fromhex(payload))
            except PayloadError as error:
                print('%s: %s' % (name, error))
                return 1
            if wanted != got:
                for i, (w, g) in enumerate(zip(wanted, got)):
                    if w != g:
                        print('%s: event %d: expected %r got %r' % (name, i, w, g))
                        return 1
                print('%s: %d events expected, %d read' % (name, len(wanted), len(got)))
                return 1
            checked += 1
    print('checked %d payloads' % checked)
    return 0


if __name__ == '__main__':
    if len(sys.argv) != 3 or sys.argv[1] != '--check':
        sys.exit('usage: eventpayload.py --check FILE')
    sys.exit(check(sys.argv[2]))
