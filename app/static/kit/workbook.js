// The workbook writer: a spreadsheet file made in the page.
/* ------------------------------------------------------- workbook writer
   A spreadsheet workbook (.xlsx) made in the page: the XML parts of the
   format in a ZIP container whose entries are stored, not compressed, so no
   compressor is needed. Pure: sheets in, bytes out; xlsxDownload offers them.
   sheets: [{name, rows (first row = header), widths: [number]}]; rtl: bool. */
var XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';
var XML_HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
// Sheet names: no [ ] : * ? / \, at most 28 characters, never empty, never twice.
export function xlsxSheetNames(names) {
  var seen = {};
  return names.map(function (n) {
    var base = Array.from(String(n == null ? '' : n).replace(/[\[\]:*?\/\\]/g, ' ')).slice(0, 28).join('') || 'Sheet';
    var name = base, k = 1;
    while (seen[name.toLowerCase()]) { k += 1; name = base + ' ' + k; }
    seen[name.toLowerCase()] = true;
    return name;
  });
}
// Column letters of a 0-based index: A..Z, AA..
export function xlsxCol(i) {
  var s = '';
  for (i += 1; i > 0; i = Math.floor((i - 1) / 26)) s = String.fromCharCode(65 + (i - 1) % 26) + s;
  return s;
}
// Text for XML: control characters other than tab, line feed and carriage return go, the rest is escaped.
export function xlsxText(v) {
  return String(v == null ? '' : v).replace(/[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g, '')
    .replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}
export function xlsxSheetXml(sheet, rtl) {
  var rows = sheet.rows || [];
  var widths = sheet.widths || [];
  var x = XML_HEAD + '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" ' +
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">' +
    '<sheetViews><sheetView workbookViewId="0"' + (rtl ? ' rightToLeft="1"' : '') + '>' +
    '<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/></sheetView></sheetViews>';
  if (widths.length) {
    x += '<cols>' + widths.map(function (w, i) {
      return '<col min="' + (i + 1) + '" max="' + (i + 1) + '" width="' + (Number(w) || 12) + '" customWidth="1"/>';
    }).join('') + '</cols>';
  }
  x += '<sheetData>';
  rows.forEach(function (row, r) {
    x += '<row r="' + (r + 1) + '">';
    (row || []).forEach(function (v, c) {
      var ref = xlsxCol(c) + (r + 1);
      if (r > 0 && typeof v === 'number' && isFinite(v)) x += '<c r="' + ref + '"><v>' + v + '</v></c>';
      else x += '<c r="' + ref + '" t="inlineStr"' + (r === 0 ? ' s="1"' : '') + '><is><t xml:space="preserve">' + xlsxText(v) + '</t></is></c>';
    });
    x += '</row>';
  });
  return x + '</sheetData></worksheet>';
}
var CRC_TABLE = null;
export function crc32(bytes) {
  if (!CRC_TABLE) {
    CRC_TABLE = new Uint32Array(256);
    for (var n = 0; n < 256; n++) {
      var c = n;
      for (var k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
      CRC_TABLE[n] = c >>> 0;
    }
  }
  var crc = 0xFFFFFFFF;
  for (var i = 0; i < bytes.length; i++) crc = CRC_TABLE[(crc ^ bytes[i]) & 0xFF] ^ (crc >>> 8);
  return (crc ^ 0xFFFFFFFF) >>> 0;
}
// A ZIP archive of stored entries: [{name, data: Uint8Array}] -> Uint8Array.
export function zipStored(files) {
  var enc = new TextEncoder();
  var parts = [], central = [], offset = 0;
  var head = function (size) { var b = new Uint8Array(size); return { b: b, v: new DataView(b.buffer) }; };
  files.forEach(function (f) {
    var name = enc.encode(f.name);
    var crc = crc32(f.data);
    var l = head(30);
    l.v.setUint32(0, 0x04034b50, true); l.v.setUint16(4, 20, true); l.v.setUint16(6, 0, true); l.v.setUint16(8, 0, true);
    l.v.setUint16(10, 0, true); l.v.setUint16(12, 33, true); l.v.setUint32(14, crc, true);
    l.v.setUint32(18, f.data.length, true); l.v.setUint32(22, f.data.length, true);
    l.v.setUint16(26, name.length, true); l.v.setUint16(28, 0, true);
    var c = head(46);
    c.v.setUint32(0, 0x02014b50, true); c.v.setUint16(4, 20, true); c.v.setUint16(6, 20, true); c.v.setUint16(8, 0, true);
    c.v.setUint16(10, 0, true); c.v.setUint16(12, 0, true); c.v.setUint16(14, 33, true); c.v.setUint32(16, crc, true);
    c.v.setUint32(20, f.data.length, true); c.v.setUint32(24, f.data.length, true); c.v.setUint16(28, name.length, true);
    c.v.setUint32(42, offset, true);
    parts.push(l.b, name, f.data);
    central.push(c.b, name);
    offset += 30 + name.length + f.data.length;
  });
  var cdSize = central.reduce(function (s, b) { return s + b.length; }, 0);
  var e = head(22);
  e.v.setUint32(0, 0x06054b50, true); e.v.setUint16(8, files.length, true); e.v.setUint16(10, files.length, true);
  e.v.setUint32(12, cdSize, true); e.v.setUint32(16, offset, true);
  var all = parts.concat(central, [e.b]);
  var out = new Uint8Array(offset + cdSize + 22), at = 0;
  all.forEach(function (b) { out.set(b, at); at += b.length; });
  return out;
}
export function xlsxWorkbook(sheets, rtl) {
  var names = xlsxSheetNames(sheets.map(function (s) { return s.name; }));
  var n = sheets.length;
  var ct = 'application/vnd.openxmlformats-officedocument.';
  var parts = [];
  var add = function (name, xml) { parts.push({ name: name, data: new TextEncoder().encode(xml) }); };
  add('[Content_Types].xml', XML_HEAD + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
    '<Default Extension="xml" ContentType="application/xml"/>' +
    '<Override PartName="/xl/workbook.xml" ContentType="' + ct + 'spreadsheetml.sheet.main+xml"/>' +
    names.map(function (s, i) {
      return '<Override PartName="/xl/worksheets/sheet' + (i + 1) + '.xml" ContentType="' + ct + 'spreadsheetml.worksheet+xml"/>';
    }).join('') +
    '<Override PartName="/xl/styles.xml" ContentType="' + ct + 'spreadsheetml.styles+xml"/></Types>');
  add('_rels/.rels', XML_HEAD + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>' +
    '</Relationships>');
  add('xl/workbook.xml', XML_HEAD + '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" ' +
    'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>' +
    names.map(function (s, i) { return '<sheet name="' + xlsxText(s) + '" sheetId="' + (i + 1) + '" r:id="rId' + (i + 1) + '"/>'; }).join('') +
    '</sheets></workbook>');
  var rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships/';
  add('xl/_rels/workbook.xml.rels', XML_HEAD + '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
    names.map(function (s, i) {
      return '<Relationship Id="rId' + (i + 1) + '" Type="' + rel + 'worksheet" Target="worksheets/sheet' + (i + 1) + '.xml"/>';
    }).join('') + '<Relationship Id="rId' + (n + 1) + '" Type="' + rel + 'styles" Target="styles.xml"/></Relationships>');
  add('xl/styles.xml', XML_HEAD + '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' +
    '<fonts count="2"><font><sz val="11"/><name val="Calibri"/></font><font><b/><sz val="11"/><name val="Calibri"/></font></fonts>' +
    '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>' +
    '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>' +
    '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>' +
    '<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>' +
    '<xf numFmtId="0" fontId="1" fillId="0" borderId="0" xfId="0" applyFont="1"/></cellXfs>' +
    '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>');
  sheets.forEach(function (s, i) { add('xl/worksheets/sheet' + (i + 1) + '.xml', xlsxSheetXml(s, rtl)); });
  return zipStored(parts);
}
// Offers the bytes as a download under the file name.
export function xlsxDownload(fileName, bytes) {
  var url = URL.createObjectURL(new Blob([bytes], { type: XLSX_TYPE }));
  var a = document.createElement('a');
  a.href = url;
  a.download = fileName;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(function () { URL.revokeObjectURL(url); }, 1000);
}
