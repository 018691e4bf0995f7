#!/usr/bin/python3
# A stand-in for ov-worker in the engine's tests: reads the request line,
# keeps a copy next to the engine database, walks the roots and reports files,
# duplicate groups by content and their digests, then "finished". A root that
# holds a file named "HANG" makes it stop after the file events and wait to be
# killed; one that holds "LINGER" also leaves a process of its own session
# holding the output open for two seconds, so the kill is seen late.
import hashlib, json, os, subprocess, sys, time

request = json.loads(sys.stdin.readline())
job = request["jobId"]
with open(os.path.join(request["history"], "request-" + job + ".json"), "w") as f:
    json.dump(request, f)

def emit(event):
    event.update({"jobId": job, "protocolVersion": 1})
    sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
    sys.stdout.flush()

def identity(st):
    return {"device": st.st_dev, "inode": st.st_ino, "mode": st.st_mode, "links": st.st_nlink,
            "size": st.st_size, "modified": st.st_mtime_ns // 10**9, "nanos": st.st_mtime_ns % 10**9,
            "changed": st.st_ctime_ns // 10**9, "changeNanos": st.st_ctime_ns % 10**9, "flags": 0}

hang = False
linger = False
by_content = {}
for root in request["roots"]:
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            if name == "HANG":
                hang = True
                continue
            if name == "LINGER":
                linger = True
                continue
            st = os.lstat(path)
            scan_file = {"path": path, "identity": identity(st)}
            emit({"type": "file", "file": scan_file})
            with open(path, "rb") as f:
                by_content.setdefault(hashlib.sha256(f.read()).hexdigest(), []).append(scan_file)
if linger:
    subprocess.Popen(["/bin/sleep", "2"], start_new_session=True)
if hang:
    time.sleep(600)
for digest, members in sorted(by_content.items()):
    if len(members) < 2:
        continue
    emit({"type": "duplicateGroup", "digest": digest, "members": members})
    for m in members:
        emit({"type": "digestCache", "entry": {"digestVersion": "blake3-full-v1:partial-first-last-65536-v1",
              "fullDigest": digest, "identity": m["identity"], "partialDigest": digest}})
emit({"type": "finished", "cancelled": False})
