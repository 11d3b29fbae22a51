-- Each "-- expect" line counts one notification the site should receive.
SET SESSION sql_mode = '';
-- expect: a new member
INSERT INTO pw_members (uid, username, email, regdate) VALUES (101, 'alice', 'alice@example.com', UNIX_TIMESTAMP());
-- expect: a rename
UPDATE pw_members SET username = 'alice_w' WHERE uid = 101;
-- (an e-mail change sends nothing)
UPDATE pw_members SET email = 'aw@example.com' WHERE uid = 101;
-- expect: a shown thread
INSERT INTO pw_threads (tid, fid, author, authorid, subject, ifcheck, postdate) VALUES (501, 2, 'alice_w', 101, 'Hello forum', 1, UNIX_TIMESTAMP());
-- (a thread awaiting moderation sends nothing)
INSERT INTO pw_threads (tid, fid, author, authorid, subject, ifcheck, postdate) VALUES (502, 2, 'alice_w', 101, 'Pending', 0, UNIX_TIMESTAMP());
-- expect: the moderator approves it
UPDATE pw_threads SET ifcheck = 1 WHERE tid = 502;
-- expect: the first thread is hidden again
UPDATE pw_threads SET ifcheck = 0 WHERE tid = 501;
-- expect: a member leaves
DELETE FROM pw_members WHERE uid = 101;
