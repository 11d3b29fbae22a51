#!/usr/bin/env bash
# Rebuilds corpus/row_events/ from a real server: starts a throwaway MariaDB
# with a row binlog, writes the Discuz and PHPWind fixture rows and a table of
# every column type (updates, deletes, NULLs, multi-byte text, JSON, and
# zlib-compressed events), then cuts each row event and the TABLE_MAP before
# it out of the binlog files into one seed each (the format of
# fuzz::RowEvents in targets.h). Run from the repository root.
set -euo pipefail
cd "$(dirname "$0")/../.."
out=tests/fuzz/corpus/row_events
SANDBOX_DIR=$(mktemp -d "${TMPDIR:-/tmp}/forumsync-seeds.XXXXXX")
export SANDBOX_DIR
. scripts/sandbox-mariadb.sh
trap 'sandbox_mariadb_stop; rm -rf "$SANDBOX_DIR"' EXIT
sandbox_mariadb_start "$SANDBOX_DIR"
sql() { mariadb --no-defaults --socket="$SANDBOX_SOCKET" -uroot "$@"; }

sql -e 'CREATE DATABASE seeds; RESET MASTER'
sql seeds < tests/fixtures/discuz_x3.sql
sql seeds < tests/fixtures/phpwind8.sql
sql seeds < tests/fixtures/discuz_x3_rows.sql
sql seeds < tests/fixtures/phpwind8_rows.sql
sql seeds <<'SQL'
SET SESSION sql_mode = '';
UPDATE pre_common_member SET username = 'alice2' WHERE uid = 1;
UPDATE pre_forum_thread SET displayorder = -1, views = views + 1 WHERE tid IN (10, 12);
DELETE FROM pw_members WHERE uid = 2;
CREATE TABLE every_type (
  id BIGINT UNSIGNED PRIMARY KEY, ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, mi MEDIUMINT,
  mu MEDIUMINT UNSIGNED, i INT, iu INT UNSIGNED, bi BIGINT, f FLOAT, d DOUBLE, dec1 DECIMAL(10,2),
  dec2 DECIMAL(30,9), y YEAR, dt DATE, tm TIME(2), dtm DATETIME(3), ts TIMESTAMP(6) NULL,
  dto DATETIME, c CHAR(4), cw CHAR(100) CHARACTER SET utf8mb4, vc VARCHAR(20), vl VARCHAR(400),
  tx TEXT, mt MEDIUMTEXT, bl BLOB, e ENUM('a','b','c'), st SET('x','y','z'), b BIT(12), j JSON,
  g GEOMETRY NULL
) CHARACTER SET utf8mb4;
INSERT INTO every_type VALUES
  (1, -128, 255, -32768, -8388608, 16777215, -2147483648, 4294967295, -9223372036854775808, 1.5, -2.25,
   12345678.91, -123456789012345678901.123456789, 2024, '2024-02-29', '-838:59:59.99',
   '1999-12-31 23:59:59.123', '2024-02-29 13:45:56.123456', '2000-01-01 00:00:00', 'ab', '论坛中文😀',
   'it''s \\ "q"', REPEAT('x', 300), 'text', REPEAT('长', 1000), X'00FF27BF', 'b', 'x,z', b'101010101010',
   '{"a":[1,2.5,"s",null,true],"b":{"c":-1}}', ST_GeomFromText('POINT(1 2)')),
  (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
   NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, '0000-00-00', '00:00:00', '0000-00-00 00:00:00', NULL,
   '0000-00-00 00:00:00', '', '', '', '', '', '', '', 'a', '', b'0', '[]', NULL);
UPDATE every_type SET vc = CONCAT(vc, 'z'), j = JSON_SET(j, '$.n', 12345678901) WHERE id = 1;
UPDATE every_type SET vc = 'nulls gone' WHERE id = 2;
DELETE FROM every_type WHERE id = 3;
SET SESSION binlog_row_image = 'MINIMAL';
UPDATE every_type SET i = 7 WHERE id = 1;
SET SESSION binlog_row_image = 'FULL';
SET GLOBAL log_bin_compress = ON;
SET GLOBAL log_bin_compress_min_len = 10;
INSERT INTO every_type (id, tx, mt) VALUES (4, REPEAT('compressible ', 50), REPEAT('行', 500));
UPDATE every_type SET tx = 'short' WHERE id = 4;
DELETE FROM every_type WHERE id = 4;
SET GLOBAL log_bin_compress = OFF;
SQL
sql -e 'FLUSH BINARY LOGS'

rm -f "$out"/*
python3 - "$SANDBOX_DIR/binlog" "$out" <<'PY'
import glob, hashlib, os, struct, sys
src, out = sys.argv[1], sys.argv[2]
ROWS = set(range(23, 26)) | set(range(30, 33)) | set(range(166, 172))
seen = 0
for path in sorted(glob.glob(os.path.join(src, "mysql-bin.[0-9]*"))):
    data = open(path, "rb").read()
    pos, crc, maps = 4, False, {}
    while pos + 19 <= len(data):
        etype = data[pos + 4]
        size = struct.unpack_from("<I", data, pos + 9)[0]
        event = data[pos:pos + size]
        pos += size
        if etype == 15:  # FORMAT_DESCRIPTION: checksum algorithm before its own CRC
            crc = event[-5] == 1
            continue
        body = event[19:len(event) - (4 if crc else 0)]
        if etype == 19:
            maps[body[:6]] = body
        elif etype in ROWS and body[:6] in maps and len(body) < 60000:
            tm = maps[body[:6]]
            seed = bytes([0, 0]) + struct.pack("<H", len(tm)) + tm + bytes([etype]) + body
            name = hashlib.sha1(seed).hexdigest()[:16]
            open(os.path.join(out, name), "wb").write(seed)
            seen += 1
print(f"{seen} row event seeds", file=sys.stderr)
PY
