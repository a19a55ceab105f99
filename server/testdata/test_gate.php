<?php
// Stand-in for the web application's gate in FastCGI tests, the counterpart
// of test_gate.sh: one record per call in $VELTO_TEST_GATE_LOG ("args: ..."
// and, for "message receive B", "payload=<decoded B><END>"), "gate: ..." on
// stdout, noise on stderr. VELTO_ARG1 "fatal" ends in a fatal error, "status"
// answers with the status given as VELTO_ARG2; "slow" takes VELTO_ARG2 ms;
// "pool" prints the pool's VELTO_TEST_POOL.
$args = [];
for ($i = 1; $i <= (int)($_SERVER['VELTO_ARGC'] ?? 0); $i++) $args[] = $_SERVER["VELTO_ARG$i"];
$rec = 'args: ' . implode(' ', $args) . "\n";
if (count($args) === 3 && $args[0] === 'message' && $args[1] === 'receive') {
    $rec .= 'payload=' . base64_decode($args[2]) . "<END>\n";
}
$log = getenv('VELTO_TEST_GATE_LOG');
if ($log) file_put_contents($log, $rec, FILE_APPEND | LOCK_EX);
error_log('noise on stderr');
switch ($args[0] ?? '') {
    case 'fatal': no_such_function(); break;
    case 'status': http_response_code((int)$args[1]); break;
    case 'slow': usleep((int)$args[1] * 1000); break;
    case 'pool': echo getenv('VELTO_TEST_POOL'), "\n"; exit;
}
echo 'gate: ' . implode(' ', $args) . "\n";
