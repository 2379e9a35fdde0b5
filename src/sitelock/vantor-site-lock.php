<?php
/**
 * Plugin Name: vantor Site Lock
 * Description: Password gate managed by vantor.
 */

if ( ! defined( 'ABSPATH' ) ) {
	return;
}

/**
 * The lock configuration, or null when there is no usable one. It lives in
 * wp-content as a PHP file that exits when a visitor requests it, so no web
 * server that runs WordPress ever shows its text; one left beside this
 * plugin by an older version is still read.
 */
function vantor_site_lock_config() {
	$places = array(
		dirname( __DIR__ ) . '/vantor-site-lock.json.php',
		__DIR__ . '/vantor-site-lock.json',
	);
	foreach ( $places as $path ) {
		if ( ! is_file( $path ) ) {
			continue;
		}
		$text = @file_get_contents( $path );
		if ( ! is_string( $text ) ) {
			return null;
		}
		if ( 0 === strncmp( $text, '<?php', 5 ) ) {
			$end  = strpos( $text, "\n" );
			$text = false === $end ? '' : substr( $text, $end + 1 );
		}
		$config = json_decode( $text );
		if ( ! is_object( $config ) ) {
			return null;
		}
		$config = (array) $config;
		if ( empty( $config['enabled'] ) ) {
			return null;
		}
		foreach ( array( 'password_hash', 'password_salt', 'auth_key' ) as $key ) {
			if ( ! isset( $config[ $key ] ) || ! is_string( $config[ $key ] ) || '' === $config[ $key ] ) {
				return null;
			}
		}
		return $config;
	}
	return null;
}

function vantor_site_lock_text( $config, $key, $fallback ) {
	return isset( $config[ $key ] ) && is_string( $config[ $key ] ) && '' !== $config[ $key ] ? $config[ $key ] : $fallback;
}

function vantor_site_lock_signature( $expiry, $config ) {
	return hash_hmac( 'sha256', $expiry . '|' . $config['password_hash'], $config['auth_key'] );
}

function vantor_site_lock_cookie_valid( $value, $config ) {
	if ( ! is_string( $value ) ) {
		return false;
	}
	$bar = strpos( $value, '|' );
	if ( false === $bar ) {
		return false;
	}
	$expiry = substr( $value, 0, $bar );
	if ( ! preg_match( '/^[0-9]+$/D', $expiry ) || (int) $expiry < time() ) {
		return false;
	}
	return hash_equals( vantor_site_lock_signature( $expiry, $config ), substr( $value, $bar + 1 ) );
}

function vantor_site_lock_set_cookie( $name, $config ) {
	$ttl    = isset( $config['cookie_ttl'] ) && is_numeric( $config['cookie_ttl'] ) ? (int) $config['cookie_ttl'] : 86400;
	$expiry = time() + max( 300, $ttl );
	setcookie(
		$name,
		$expiry . '|' . vantor_site_lock_signature( (string) $expiry, $config ),
		array(
			'expires'  => $expiry,
			'path'     => defined( 'COOKIEPATH' ) && COOKIEPATH ? COOKIEPATH : '/',
			'secure'   => is_ssl(),
			'httponly' => true,
			'samesite' => 'Lax',
		)
	);
}

function vantor_site_lock_bypassed() {
	if ( is_admin() || wp_doing_ajax() || wp_doing_cron() || ( defined( 'WP_CLI' ) && WP_CLI ) ) {
		return true;
	}
	$uri = isset( $_SERVER['REQUEST_URI'] ) ? (string) $_SERVER['REQUEST_URI'] : '';
	foreach ( array( '/wp-login.php', '/wp-json', '/xmlrpc.php' ) as $prefix ) {
		if ( 0 === strpos( $uri, $prefix ) ) {
			return true;
		}
	}
	return false;
}

function vantor_site_lock_gate() {
	if ( vantor_site_lock_bypassed() ) {
		return;
	}
	$config = vantor_site_lock_config();
	if ( null === $config ) {
		return;
	}
	$name = vantor_site_lock_text( $config, 'cookie_name', 'vantor_site_lock' );
	if ( isset( $_COOKIE[ $name ] ) && vantor_site_lock_cookie_valid( $_COOKIE[ $name ], $config ) ) {
		return;
	}

	$error = '';
	if ( isset( $_SERVER['REQUEST_METHOD'] ) && 'POST' === $_SERVER['REQUEST_METHOD'] && isset( $_POST['vantor_site_lock_password'] ) ) {
		$password = wp_unslash( $_POST['vantor_site_lock_password'] );
		$hash     = hash( 'sha256', $config['password_salt'] . ( is_string( $password ) ? $password : '' ) );
		if ( is_string( $password ) && hash_equals( $config['password_hash'], $hash ) ) {
			vantor_site_lock_set_cookie( $name, $config );
			$host = isset( $_SERVER['HTTP_HOST'] ) && '' !== $_SERVER['HTTP_HOST'] ? $_SERVER['HTTP_HOST'] : wp_parse_url( home_url(), PHP_URL_HOST );
			$uri  = isset( $_SERVER['REQUEST_URI'] ) && '' !== $_SERVER['REQUEST_URI'] ? $_SERVER['REQUEST_URI'] : '/';
			header( 'Location: ' . str_replace( array( "\r", "\n" ), '', ( is_ssl() ? 'https' : 'http' ) . '://' . $host . $uri ), true, 303 );
			exit;
		}
		$error = 'Incorrect password.';
	}

	$title   = htmlspecialchars( vantor_site_lock_text( $config, 'title', 'Site locked' ), ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8' );
	$message = htmlspecialchars( vantor_site_lock_text( $config, 'message', 'Enter the password to continue.' ), ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8' );
	status_header( 200 );
	nocache_headers();
	header( 'Content-Type: text/html; charset=utf-8' );
	header( 'X-Robots-Tag: noindex, nofollow' );
	echo '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">';
	echo '<meta name="robots" content="noindex, nofollow"><title>' . $title . '</title></head>';
	echo '<body style="margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f4f5f7;font-family:-apple-system,BlinkMacSystemFont,Segoe UI,Roboto,sans-serif;color:#1d2327">';
	echo '<main style="box-sizing:border-box;width:100%;max-width:420px;margin:24px;padding:32px;background:#fff;border-radius:12px;box-shadow:0 4px 24px rgba(0,0,0,.08)">';
	echo '<h1 style="margin:0 0 8px;font-size:22px">' . $title . '</h1>';
	echo '<p style="margin:0 0 20px;color:#50575e">' . $message . '</p>';
	if ( '' !== $error ) {
		echo '<p class="err" style="margin:0 0 16px;color:#b32d2e">' . htmlspecialchars( $error, ENT_QUOTES, 'UTF-8' ) . '</p>';
	}
	echo '<form method="post"><input type="password" name="vantor_site_lock_password" placeholder="Password" autofocus required ';
	echo 'style="box-sizing:border-box;width:100%;padding:10px 12px;margin:0 0 12px;border:1px solid #c3c4c7;border-radius:6px;font-size:16px">';
	echo '<button type="submit" style="width:100%;padding:10px;border:0;border-radius:6px;background:#2271b1;color:#fff;font-size:16px;cursor:pointer">Unlock site</button>';
	echo '</form></main></body></html>';
	exit;
}

add_action( 'template_redirect', 'vantor_site_lock_gate', 0 );
