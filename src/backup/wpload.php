<?php
// Loads the configuration of the WordPress installation in $root with only
// its basic database layer (no plugins, no themes), discarding anything it
// prints, and checks the database constants. Put in front of the programs
// that need it; each program defines vantor_fail() with its own prefix.
function vantor_load_wordpress($root)
{
    $loader = rtrim($root, "/\\") . DIRECTORY_SEPARATOR . 'wp-load.php';
    if (!is_file($loader)) {
        vantor_fail('wp-load.php was not found in the configured WordPress root');
    }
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
}
