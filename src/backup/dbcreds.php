<?php
// Prints the database settings of a WordPress installation as JSON.
// Run as: php -r <this program> -- <WordPress folder>
function vantor_fail($message)
{
    fwrite(STDERR, "vantor database config: " . $message . "\n");
    exit(1);
}

$root = isset($argv[1]) ? $argv[1] : '';
$loader = rtrim($root, "/\\") . DIRECTORY_SEPARATOR . 'wp-load.php';
if (!is_file($loader)) {
    vantor_fail('wp-load.php was not found in the configured WordPress root');
}
// Configuration and the basic database layer only: no plugins, no themes.
if (!defined('SHORTINIT')) {
    define('SHORTINIT', true);
}
ob_start();
try {
    require_once $loader;
} catch (Throwable $e) {
    ob_end_clean();
    vantor_fail('WordPress configuration could not be loaded: ' . $e->getMessage());
}
ob_end_clean();

foreach (array('DB_NAME', 'DB_USER', 'DB_PASSWORD', 'DB_HOST') as $constant) {
    if (!defined($constant)) {
        vantor_fail($constant . ' is missing from the WordPress configuration');
    }
}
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
