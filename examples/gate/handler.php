<?php
// The sample web application's gate handler, shared by both entries: cli.php
// (a program VeltoServer runs for every call) and fcgi.php (a script a
// FastCGI pool runs for every call). Both hand the call's arguments to
// velto_gate(), which records the call, acts on it and prints the gate's
// output; its return value is the call's exit status.
//
// VeltoServer calls the gate for every line a node sends and for every node
// disconnect:        message receive BASE64
// and for its gate jobs:
//                    velto check VID VER
//                    host ssh|vnc PORT TOKEN ID IP
//
// It stands in for the real web application: it records every call, keeps the
// "host" table's "is_online" column up to date, answers a node's registration
// with the permission to work, hands out one sample job on "getjob", and greets
// every host agent that registers behind a node. Answers go back through the
// server's command channel, as the web application's do.
//
// Settings come from the environment:
//   VELTO_DEMO_DIR   directory for events.log, calls.log and state (required)
//   VELTO_COMMAND    command channel, host:port or unix:/path (default 127.0.0.1:3355)
//
// For a line from a TLS node link the server adds VELTO_PEER_ID, the identity
// in the node's certificate (a spawned gate sees it in its environment, a
// FastCGI gate as a request parameter); the handler shows it and checks it
// against the line's "Address".
//   PGHOST, PGPORT, PGDATABASE, PGUSER, PGPASSWORD   the database


function event(string $text): void {
    $dir = getenv('VELTO_DEMO_DIR');
    file_put_contents("$dir/events.log", date('H:i:s') . "  $text\n", FILE_APPEND | LOCK_EX);
}

function call_log(array $args, string $decoded = ''): void {
    $dir = getenv('VELTO_DEMO_DIR');
    $rec = ['argv' => $args];
    if ($decoded !== '') $rec['line'] = $decoded;
    file_put_contents("$dir/calls.log", json_encode($rec, JSON_UNESCAPED_UNICODE) . "\n",
                      FILE_APPEND | LOCK_EX);
}

function db(): PDO {
    $host = getenv('PGHOST') ?: '127.0.0.1';
    $port = getenv('PGPORT') ?: '5432';
    $name = getenv('PGDATABASE') ?: 'postgres';
    $pdo = new PDO("pgsql:host=$host;port=$port;dbname=$name",
                   getenv('PGUSER') ?: 'postgres', getenv('PGPASSWORD') ?: null,
                   [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
                    // A pool's worker keeps its connection from call to call.
                    PDO::ATTR_PERSISTENT => PHP_SAPI !== 'cli']);
    return $pdo;
}

// Writes lines to the command channel; every line is acknowledged with "all_ok".
function command(array $messages): void {
    $addr = getenv('VELTO_COMMAND') ?: '127.0.0.1:3355';
    $url = str_starts_with($addr, 'unix:') ? 'unix://' . substr($addr, 5) : "tcp://$addr";
    $sock = @stream_socket_client($url, $errno, $errstr, 5);
    if ($sock === false) {
        event("command channel $addr: $errstr");
        return;
    }
    stream_set_timeout($sock, 5);
    fgets($sock);  // greeting "all_ok"
    foreach ($messages as $m) {
        fwrite($sock, json_encode($m, JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES) . "\n");
        fgets($sock);
    }
    fclose($sock);
}

// The certificate identity of the node link the line came over, or null for
// a plaintext link.
function peer_id(): ?string {
    $id = $_SERVER['VELTO_PEER_ID'] ?? getenv('VELTO_PEER_ID');
    return ($id === false || $id === '') ? null : $id;
}

// Claims a one-time action; true for the first caller only.
function once(string $name): bool {
    $dir = getenv('VELTO_DEMO_DIR');
    $f = @fopen("$dir/state-$name", 'x');
    if ($f === false) return false;
    fclose($f);
    return true;
}

function velto_gate(array $args): int {
    $dir = getenv('VELTO_DEMO_DIR');
    if ($dir === false || $dir === '') {
        error_log("VELTO_DEMO_DIR is not set");
        return 2;
    }
    if (count($args) === 3 && $args[0] === 'message' && $args[1] === 'receive') {
        $line = base64_decode($args[2], true);
        if ($line === false) {
            call_log($args);
            return 1;
        }
        call_log($args, $line);
        $msg = json_decode($line, true);
        if (!is_array($msg)) return 0;
        $node = $msg['Address'] ?? '';
        $peer = peer_id();
        if ($peer !== null && $node !== '' && $peer !== $node) {
            // The server already refuses such lines; a second check costs nothing.
            event("line for node $node over the link certified for $peer: ignored");
            return 0;
        }

        if (isset($msg['Frame']) && is_array($msg['Frame'])) {
            $frame = $msg['Frame'];
            $host = $frame['Address'] ?? '';
            $action = $frame['Message']['Action'] ?? '';
            if ($action === 'disconnect') {
                event("host '$host' behind node $node disconnected");
            } else {
                event("frame up   from host '$host': " . json_encode($frame, JSON_UNESCAPED_UNICODE));
            }
            if ($action === 'register') {
                $down = ['Address' => $host, 'Message' => ['Action' => 'welcome',
                         'Text' => "host $host is known to the web application"]];
                event("frame down to   host '$host': " . json_encode($down, JSON_UNESCAPED_UNICODE));
                command([['Address' => $node, 'Frame' => $down]]);
            }
            return 0;
        }

        $m = $msg['Message'] ?? [];
        $action = is_array($m) ? ($m['Action'] ?? '') : '';
        switch ($action) {
            case 'register':
                $hostname = $m['Info']['node']['hostname'] ?? '?';
                event("node $node registered: hostname $hostname, addresses " . ($m['Ip'] ?? ''));
                event($peer !== null ? "node $node: the server saw certificate identity $peer"
                                     : "node $node: plaintext link, no certificate identity");
                $pdo = db();
                $q = $pdo->prepare('UPDATE host SET is_online = true WHERE machine_id = ?');
                $q->execute([$node]);
                if ($q->rowCount() === 0) {
                    $pdo->prepare('INSERT INTO host(machine_id, hostname, is_online) VALUES (?, ?, true)')
                        ->execute([$node, $hostname]);
                }
                event("node $node marked online; sending the permission to work");
                command([['Address' => $node, 'Message' => ['status' => ['is_lock' => false]]]]);
                break;
            case 'getjob':
                if (once('job')) {
                    event("node $node asks for a job: sending job demo-1");
                    command([['Address' => $node, 'Message' => ['job' => [
                        'id' => 'demo-1',
                        'template' => 'demo: system summary',
                        'params' => "%GREETING% = hello from the web application;;\n",
                        'commands' => "echo \"\$GREETING\"\n" .
                                      "echo \"running on \$(hostname) as \$(id -un)\"\n" .
                                      "echo \"velto root is %SYSTEM_VELTO_ROOT%\"\n" .
                                      "for i in 1 2 3 4; do echo \"step \$i of 4\"; sleep 3; done\n" .
                                      "exit 0\n",
                    ]]]]);
                } else {
                    event("node $node asks for a job: none left");
                }
                break;
            case 'statusjob':
                event("job {$m['job_id']} status {$m['status']} (running)");
                break;
            case 'resultjob':
                $out = base64_decode($m['result'] ?? '');
                $names = ['3' => 'running', '4' => 'finished, exit code 0',
                          '5' => 'finished with an error', '6' => 'cancelled'];
                $st = $m['status'] ?? '?';
                event("job {$m['job_id']} result: status $st (" . ($names[$st] ?? '?') .
                      "), code {$m['code']}, " . strlen($out) . " bytes of output");
                // Every report carries the whole log so far: show only what is new.
                $seen_file = "$dir/state-seen-" . md5($m['job_id'] ?? '');
                $seen = is_file($seen_file) ? (int)file_get_contents($seen_file) : 0;
                if ($seen > strlen($out)) $seen = 0;
                foreach (explode("\n", rtrim(str_replace("\r", '', substr($out, $seen)))) as $l) {
                    if ($l !== '') event("    | $l");
                }
                file_put_contents($seen_file, (string)strlen($out));
                break;
            case 'disconnect':
                event("node '$node' disconnected");
                if ($node !== '') {
                    db()->prepare('UPDATE host SET is_online = false WHERE machine_id = ?')->execute([$node]);
                }
                break;
            default:
                event("node $node: " . trim($line));
        }
        return 0;
    }

    call_log($args);
    event('gate job: ' . implode(' ', $args));
    echo "gate job " . implode(' ', $args) . " done\n";
    return 0;
}
