<?php
// Feeds an SQL dump on standard input into the site's database with the
// mysql or mariadb client; the password travels in a private option file.
// Run as: php -r <wpload.php and this program> -- <WordPress folder>
function vantor_fail($message)
{
    fwrite(STDERR, "vantor database import fallback: " . $message . "\n");
    exit(1);
}

function vantor_option_line($key, $value)
{
    $value = (string) $value;
    if (strpbrk($value, "\0\r\n") !== false) {
        vantor_fail('database configuration contains unsafe line characters');
    }
    $value = str_replace('"', '\\"', str_replace('\\', '\\\\', $value));
    return $key . '="' . $value . "\"\n";
}

vantor_load_wordpress(isset($argv[1]) ? $argv[1] : '');

$client = '';
foreach (array('mysql', 'mariadb') as $name) {
    foreach (explode(PATH_SEPARATOR, (string) getenv('PATH')) as $dir) {
        if ($dir === '') {
            continue;
        }
        $candidate = $dir . DIRECTORY_SEPARATOR . $name;
        if (is_file($candidate) && is_executable($candidate)) {
            $client = $candidate;
            break 2;
        }
    }
}
if ($client === '') {
    vantor_fail('mysql or mariadb is not installed');
}

$host = (string) DB_HOST;
$port = null;
$socket = null;
if (preg_match('/^\[([^\]]+)\](?::([0-9]+))?$/', $host, $m)) {
    $host = $m[1];
    if (isset($m[2]) && $m[2] !== '') {
        $port = (int) $m[2];
    }
} elseif (strpos($host, ':/') !== false) {
    $at = strpos($host, ':');
    $socket = substr($host, $at + 1);
    $host = substr($host, 0, $at);
} elseif (substr_count($host, ':') === 1) {
    list($before, $after) = explode(':', $host, 2);
    if ($before !== '' && $after !== '' && ctype_digit($after)) {
        $host = $before;
        $port = (int) $after;
    }
}

// Built before the file exists, so a refused value leaves nothing behind.
$options = "[client]\n" . vantor_option_line('user', DB_USER) . vantor_option_line('password', DB_PASSWORD)
    . vantor_option_line('host', $host);
if ($port !== null) {
    $options .= 'port=' . $port . "\n";
}
if ($socket !== null) {
    $options .= vantor_option_line('socket', $socket);
}
if (defined('DB_CHARSET') && (string) DB_CHARSET !== '') {
    $options .= vantor_option_line('default-character-set', DB_CHARSET);
}
$old = umask(077);
$file = tempnam(sys_get_temp_dir(), 'vantor-db-');
umask($old);
if ($file === false || !chmod($file, 0600)) {
    if ($file !== false) {
        @unlink($file);
    }
    vantor_fail('a protected temporary credentials file could not be created');
}

$failure = '';
$handle = fopen($file, 'w');
if ($handle === false || !flock($handle, LOCK_EX) || fwrite($handle, $options) !== strlen($options)
    || !fflush($handle) || !flock($handle, LOCK_UN) || !fclose($handle)) {
    $failure = 'database credentials could not be prepared safely';
}

if ($failure === '') {
    // An argument list, not a shell command line.
    $process = proc_open(
        array($client, '--defaults-extra-file=' . $file, (string) DB_NAME),
        array(0 => STDIN, 1 => STDOUT, 2 => STDERR),
        $pipes
    );
    if (!is_resource($process)) {
        $failure = 'database import process could not be started';
    } else {
        $status = proc_close($process);
        if ($status !== 0) {
            $failure = 'database import exited with status ' . $status;
        }
    }
}
@unlink($file);
if ($failure !== '') {
    vantor_fail($failure);
}
