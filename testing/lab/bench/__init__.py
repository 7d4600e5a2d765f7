"""The benchmarks, each a module with a main() that its command in bench/
runs; not tests, and CI runs none of them.

  common.py          the checks before a run, figures as JSON, the namespace
                     pair beacond is measured in
  minissdpd.py       minissdpd, the SSDP peer (downloaded, never installed)
  reference.py       the minimal HTTP server, the HTTP peer
  measures.py        CPU time, private memory, instructions (callgrind),
                     system calls (perf stat, strace)
  http_bench.py      GET "/" beside the minimal server
  ssdp_flood.py      M-SEARCH floods beside minissdpd
  memory.py          private dirty memory beside both
  box_syscalls.py    system calls where the target build runs
  table.py           the four above, then one table
  silent_clients.py  search answers beside silent HTTP clients
  hostile_lan.py     a control point beside forged searchers and floods
  search_latency.py  MX 0 answers of two builds
  emulated_box.py    the two target builds on the emulated box
  soak.py            minutes of mixed load on the sanitizer build: the lab,
                     the run and its end
  soak_loads.py      the soak's six load generators
  soak_report.py     the soak's samples from /proc, its figures and checks
"""
