#!/usr/bin/env python3
"""Reads an exported report back with the standard library only, apart from
the program that wrote it, and prints its rows as JSON: {"rows": [[cell,
...], ...]}. A number cell of a spreadsheet is a JSON number, every other
cell a string; empty cells at the end of a row are dropped. For ODS also
"shown": every cell as a spreadsheet shows it (numbers with the decimals of
their number style).
    scripts/read-report-export.py FILE.xlsx|FILE.ods|FILE.dbf
Exits 1 with a message when the file breaks its format."""
import json
import re
import struct
import sys
import xml.etree.ElementTree as ET
import zipfile

NS = {
    "x": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
    "pr": "http://schemas.openxmlformats.org/package/2006/relationships",
    "office": "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
    "table": "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
    "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0",
    "style": "urn:oasis:names:tc:opendocument:xmlns:style:1.0",
    "number": "urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0",
}


def fail(msg):
    print("read-report-export: " + msg, file=sys.stderr)
    sys.exit(1)


def trim(row):
    while row and row[-1] == "":
        row.pop()
    return row


def column_index(ref):
    letters = re.match(r"[A-Z]+", ref).group(0)
    n = 0
    for ch in letters:
        n = n * 26 + ord(ch) - ord("A") + 1
    return n - 1


def read_xlsx(path):
    z = zipfile.ZipFile(path)
    names = z.namelist()
    if "[Content_Types].xml" not in names:
        fail("no [Content_Types].xml")
    wb = ET.fromstring(z.read("xl/workbook.xml"))
    first = wb.find("x:sheets/x:sheet", NS)
    rid = first.get("{%s}id" % NS["r"])
    rels = ET.fromstring(z.read("xl/_rels/workbook.xml.rels"))
    target = [r.get("Target") for r in rels.findall("pr:Relationship", NS) if r.get("Id") == rid][0]
    target = target.lstrip("/")
    if not target.startswith("xl/"):
        target = "xl/" + target
    shared = []
    if "xl/sharedStrings.xml" in names:
        for si in ET.fromstring(z.read("xl/sharedStrings.xml")).findall("x:si", NS):
            shared.append("".join(t.text or "" for t in si.iter("{%s}t" % NS["x"])))
    rows = []
    for row in ET.fromstring(z.read(target)).findall("x:sheetData/x:row", NS):
        index = int(row.get("r")) - 1
        while len(rows) < index:
            rows.append([])
        cells = []
        for c in row.findall("x:c", NS):
            col = column_index(c.get("r"))
            while len(cells) < col:
                cells.append("")
            kind = c.get("t", "n")
            v = c.find("x:v", NS)
            if kind == "s":
                cells.append(shared[int(v.text)])
            elif kind == "inlineStr":
                cells.append("".join(t.text or "" for t in c.iter("{%s}t" % NS["x"])))
            elif kind in ("str", "e"):
                cells.append(v.text or "")
            elif kind == "b":
                cells.append(v.text == "1")
            else:
                cells.append(float(v.text) if v is not None else "")
        rows.append(trim(cells))
    return {"rows": rows, "sheet": first.get("name")}


def check_odf_start(path, media_type):
    """The packaging rules: a stored "mimetype" entry first, without an extra
    field, so its content stands at offset 38."""
    head = open(path, "rb").read(38 + len(media_type))
    if len(head) < 38 or head[0:4] != b"PK\x03\x04":
        fail("no zip entry at offset 0")
    method, = struct.unpack("<H", head[8:10])
    name_len, extra_len = struct.unpack("<HH", head[26:30])
    if method != 0 or name_len != 8 or head[30:38] != b"mimetype":
        fail("the first entry is not a stored mimetype")
    if extra_len != 0:
        fail("the mimetype entry has an extra field of %d bytes" % extra_len)
    if head[38:] != media_type:
        fail("no media type at offset 38: %r" % head[38:])


def read_ods(path):
    check_odf_start(path, b"application/vnd.oasis.opendocument.spreadsheet")
    z = zipfile.ZipFile(path)
    infos = z.infolist()
    if not infos or infos[0].filename != "mimetype" or infos[0].compress_type != zipfile.ZIP_STORED:
        fail("the first entry is not an uncompressed mimetype")
    if z.read("mimetype") != b"application/vnd.oasis.opendocument.spreadsheet":
        fail("not a spreadsheet: %r" % z.read("mimetype"))
    manifest = ET.fromstring(z.read("META-INF/manifest.xml"))
    if manifest is None:
        fail("no manifest")
    content = ET.fromstring(z.read("content.xml"))
    tables = content.findall("office:body/office:spreadsheet/table:table", NS)
    if not tables:
        fail("no table")
    # Decimals of each cell style's number style, for the values as shown.
    decimals = {}
    styles = content.find("office:automatic-styles", NS)
    if styles is not None:
        places = {}
        for ns in styles.findall("number:number-style", NS):
            n = ns.find("number:number", NS)
            if n is not None and n.get("{%s}decimal-places" % NS["number"]) is not None:
                places[ns.get("{%s}name" % NS["style"])] = int(n.get("{%s}decimal-places" % NS["number"]))
        for st in styles.findall("style:style", NS):
            data = st.get("{%s}data-style-name" % NS["style"])
            if data in places:
                decimals[st.get("{%s}name" % NS["style"])] = places[data]
    rows, shown = [], []
    for row in tables[0].findall("table:table-row", NS):
        cells, texts = [], []
        for c in row:
            if c.tag not in ("{%s}table-cell" % NS["table"], "{%s}covered-table-cell" % NS["table"]):
                continue
            repeat = int(c.get("{%s}number-columns-repeated" % NS["table"], "1"))
            kind = c.get("{%s}value-type" % NS["office"])
            if kind == "float":
                value = float(c.get("{%s}value" % NS["office"]))
                places = decimals.get(c.get("{%s}style-name" % NS["table"]))
                text = repr(value) if places is None else "%.*f" % (places, value)
            else:
                value = "\n".join("".join(p.itertext()) for p in c.findall("text:p", NS))
                text = value
            cells.extend([value] * min(repeat, 1024))
            texts.extend([text] * min(repeat, 1024))
        rows.append(trim(cells))
        shown.append(trim(texts))
    return {"rows": rows, "shown": shown, "sheet": tables[0].get("{%s}name" % NS["table"])}


def read_dbf(path):
    data = open(path, "rb").read()
    if len(data) < 32 or data[0] != 0x03:
        fail("not a dBase III table")
    count, header, size = struct.unpack("<IHH", data[4:12])
    ldid = data[29]
    fields = []
    pos = 32
    while data[pos] != 0x0D:
        d = data[pos:pos + 32]
        fields.append((d[:11].split(b"\0")[0].decode("ascii"), chr(d[11]), d[16]))
        pos += 32
    if 1 + sum(f[2] for f in fields) != size:
        fail("the record size does not match the fields")
    rows = []
    for i in range(count):
        rec = data[header + i * size: header + (i + 1) * size]
        if len(rec) != size:
            fail("record %d is cut short" % i)
        if rec[0:1] != b" ":
            continue
        cells, at = [], 1
        for name, kind, length in fields:
            cells.append(rec[at:at + length].decode("cp1251").rstrip(" "))
            at += length
        rows.append(trim(cells))
    return {"rows": rows, "fields": [f[0] for f in fields], "types": [f[1] for f in fields], "ldid": ldid}


def main():
    if len(sys.argv) != 2:
        fail("usage: read-report-export.py FILE")
    path = sys.argv[1]
    ext = path.rsplit(".", 1)[-1].lower()
    try:
        if ext == "xlsx":
            out = read_xlsx(path)
        elif ext == "ods":
            out = read_ods(path)
        elif ext == "dbf":
            out = read_dbf(path)
        else:
            fail("unknown kind of file: " + path)
    except (zipfile.BadZipFile, ET.ParseError, KeyError, IndexError, ValueError, struct.error) as e:
        fail("%s: %s" % (path, e))
    print(json.dumps(out, ensure_ascii=False))


if __name__ == "__main__":
    main()
