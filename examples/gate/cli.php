#!/usr/bin/env php
<?php
// Sample web-application gate for VeltoServer, as a program:
//   cli.php ARG...
// The handler is handler.php beside this file (see there for the calls).
require __DIR__ . '/handler.php';
exit(velto_gate(array_slice($argv, 1)));
