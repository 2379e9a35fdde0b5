<?php
// Prints the database settings of a WordPress installation as JSON.
// Run as: php -r <wpload.php and this program> -- <WordPress folder>
function vantor_fail($message)
{
    fwrite(STDERR, "vantor database config: " . $message . "\n");
    exit(1);
}

vantor_load_wordpress(isset($argv[1]) ? $argv[1] : '');
$json = json_encode(array(
    'name' => (string) DB_NAME,
    'user' => (string) DB_USER,
    'password' => (string) DB_PASSWORD,
    'host' => (string) DB_HOST,
    'charset' => defined('DB_CHARSET') ? (string) DB_CHARSET : '',
), JSON_UNESCAPED_SLASHES);
if ($json === false) {
    vantor_fail('WordPress configuration could not be encoded: ' . json_last_error_msg());
}
echo $json, "\n";
