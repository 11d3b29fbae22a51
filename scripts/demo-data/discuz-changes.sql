-- Each "-- expect" line counts one notification the site should receive.
-- replicate completes Discuz records from the database, so what it sends
-- depends on what is there when it reads: the pauses stand for the time
-- between one forum action and the next.
SET SESSION sql_mode = '';
SET GLOBAL concurrent_insert = NEVER; FLUSH TABLES; -- new MyISAM rows readable by the time replicate sees them
-- (a profile row before its member row sends nothing)
INSERT INTO pre_common_member_profile (uid, realname, gender) VALUES (101, 'Alice W.', 2);
DO SLEEP(0.5);
-- expect: alice registers
INSERT INTO pre_common_member (uid, email, username, regdate) VALUES (101, 'alice@example.com', 'alice', UNIX_TIMESTAMP());
-- expect: a rename
UPDATE pre_common_member SET username = 'alice_w' WHERE uid = 101;
-- (an e-mail change sends nothing)
UPDATE pre_common_member SET email = 'aw@example.com' WHERE uid = 101;
-- (a new thread whose first post is not written yet sends nothing)
INSERT INTO pre_forum_thread (tid, fid, author, authorid, subject, dateline, lastpost) VALUES (501, 2, 'alice_w', 101, 'Hello forum', UNIX_TIMESTAMP(), UNIX_TIMESTAMP());
DO SLEEP(0.5);
-- expect: its first post completes the thread
INSERT INTO pre_forum_post (pid, fid, tid, first, author, authorid, subject, dateline, message, position) VALUES (1, 2, 501, 1, 'alice_w', 101, 'Hello forum', UNIX_TIMESTAMP(), 'Hi all, first post here.', 1);
-- expect: the first post is edited
UPDATE pre_forum_post SET message = 'Hi all, first post here (edited).' WHERE pid = 1;
-- (a reply and its edit send nothing)
INSERT INTO pre_forum_post (pid, fid, tid, first, author, authorid, dateline, message, position) VALUES (2, 2, 501, 0, 'bob', 102, UNIX_TIMESTAMP(), 'Welcome!', 2);
UPDATE pre_forum_post SET message = 'Welcome, alice!' WHERE pid = 2;
-- (a view counter sends nothing)
UPDATE pre_forum_thread SET views = views + 1 WHERE tid = 501;
-- expect: a moderator hides the thread
UPDATE pre_forum_thread SET displayorder = -1 WHERE tid = 501;
-- expect: and shows it again
UPDATE pre_forum_thread SET displayorder = 0 WHERE tid = 501;
-- expect: the member leaves
DELETE FROM pre_common_member WHERE uid = 101;
