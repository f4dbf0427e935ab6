#!/usr/bin/env python3
"""The daemon's HTTP side under hostile local clients, measured from another address.

Runs the daemon (own network namespace: run through bench/http_hostile.sh) and, from
127.0.0.2, times /health and /metrics at rest, while one client (127.0.0.1) opens
CONNS keep-alive connections with one request each and holds them, and while 8
clients ask for 30-second traces. Prints medians and maxima in milliseconds.
"""
import os, resource, socket, subprocess, sys, tempfile, threading, time, statistics

BIN, CONNS = sys.argv[1], int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
limit = hard if hard != resource.RLIM_INFINITY else CONNS + 1024
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
CONNS = min(CONNS, limit - 100)  # as many as this client's descriptor limit allows
work = tempfile.mkdtemp()
port = 19100
with open(f"{work}/c.yaml", "w") as f:
    f.write(f'gateway: bench\nprometheus: {{listen_address: "127.0.0.1:{port}"}}\n'
            "customers: {a: {ip_range: 10.0.0.0/8, pba_limit: 100}}\n"
            "debug: {enable_pprof: true}\n")
daemon = subprocess.Popen([BIN, "-config", f"{work}/c.yaml", "-log-level", "warning"], stderr=subprocess.PIPE)

def get(path, source="127.0.0.2", timeout=10):
    t0 = time.monotonic()
    s = socket.socket()
    s.settimeout(timeout)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(1 << 20):
            data += chunk
        status = int(data[9:12]) if data.startswith(b"HTTP/1.1 ") else 0
    except OSError:
        status = 0
    finally:
        s.close()
    return status, (time.monotonic() - t0) * 1000

def sample(label, n=15):
    rows = []
    for path in ("/health", "/metrics"):
        res = [get(path) for _ in range(n)]
        ok = sum(1 for s, _ in res if s == 200)
        ms = [t for _, t in res]
        rows.append(f"{path} ok {ok}/{n} median {statistics.median(ms):.1f} ms max {max(ms):.1f} ms")
    print(f"{label}: " + "; ".join(rows), flush=True)

for _ in range(100):
    if get("/health")[0] == 200:
        break
    time.sleep(0.1)
sample("at rest")

# One client, CONNS connections, one keep-alive request each, all held.
held, refused = [], 0
for i in range(CONNS):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect_ex(("127.0.0.1", port))
        held.append(s)
    except OSError:
        refused += 1
time.sleep(0.5)
for s in held:
    try:
        s.send(b"GET /health HTTP/1.1\r\nHost: b\r\n\r\n")
    except OSError:
        pass
time.sleep(1)
closed = 0
for s in held:
    try:
        if s.recv(65536) == b"":
            closed += 1
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
print(f"flood: {len(held)} connections attempted from one address, {closed} closed by the daemon", flush=True)
sample(f"during the flood")
for s in held:
    s.close()
time.sleep(1)

# Eight local clients asking for 30 s traces.
results = []
def trace():
    results.append(get("/debug/pprof/trace?seconds=30", source="127.0.0.1", timeout=60)[0])
threads = [threading.Thread(target=trace) for _ in range(8)]
for t in threads:
    t.start()
time.sleep(1)
sample("with 8 trace requests")
for t in threads:
    t.join()
print("trace answers:", sorted(results), flush=True)
daemon.terminate()
daemon.wait(30)
