<?php
// Sample web-application gate for VeltoServer, as a FastCGI script: the
// server sends each call as one request with the call's arguments in the
// parameters VELTO_ARGC and VELTO_ARG1..VELTO_ARGn. The handler is
// handler.php beside this file (see there for the calls). A pool passes no
// exit status on, so a failed call answers with status 500.
require __DIR__ . '/handler.php';

$args = [];
$argc = (int)($_SERVER['VELTO_ARGC'] ?? 0);
for ($i = 1; $i <= $argc; $i++) {
    $args[] = (string)($_SERVER["VELTO_ARG$i"] ?? '');
}
header('Content-Type: text/plain; charset=UTF-8');
if (velto_gate($args) !== 0) {
    http_response_code(500);
}
