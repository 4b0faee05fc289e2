"""The measuring half of the side-by-side bench (run.sh makes and checks the namespaces first).

Never opens a socket itself: every client, candidate and the printer runs through
`ip netns exec` in the two namespaces that run.sh created.  One `Run` carries the run's
settings, processes and findings; the modules hold what the bench is made of:

  topology    the namespaces, the processes started in them, the run's certificates
  printer     the fake printer (nginx), its access log and the bodies it stored
  candidates  direct, nginx, stunnel and the bridge: their configurations and clients
  measures    the checks and P1-P6
  report      the Markdown/TSV report and the chart
  cli         the arguments and the run from start to end

docs/performance.md says what is measured.
"""
