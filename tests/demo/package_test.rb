# frozen_string_literal: true

require_relative "test_helper"

# The packaged tree itself: what the bundle check hashes has to agree with itself.
class PackageTest < Minitest::Test
  DEMO = DemoSupport::DEMO
  DIST = File.join(DEMO, "app", "dist")

  def packaged_files
    Dir.glob("**/*", File::FNM_DOTMATCH, base: DEMO).select { |rel| File.file?(File.join(DEMO, rel)) }.sort
  end

  # Browsers may keep an asset for a year, so a changed file must get a new name.
  def test_front_end_assets_are_named_after_their_content
    index = File.read(File.join(DIST, "index.html"))
    scripts = index.scan(/<script[^>]*\ssrc="([^"]+)"/).flatten
    sheets = index.scan(/<link[^>]*rel="stylesheet"[^>]*href="([^"]+)"/).flatten
    assert_equal 1, scripts.size, "exactly one script"
    assert_equal 1, sheets.size, "exactly one style sheet"

    [[scripts.first, "js"], [sheets.first, "css"]].each do |ref, ext|
      assert_match %r{\A/assets/index-[0-9a-f]{8}\.#{ext}\z}, ref
      file = File.join(DIST, ref)
      expected = "index-#{Digest::SHA256.file(file).hexdigest[0, 8]}.#{ext}"
      assert_equal expected, File.basename(ref), "rename #{ref} to #{expected} and update index.html and app/manifest.json"
    end
    assert_equal [scripts.first, sheets.first].map { |r| File.basename(r) }.sort,
                 Dir.children(File.join(DIST, "assets")).sort, "no asset that the page does not use"
  end

  def test_manifest_describes_this_package
    manifest = JSON.parse(File.read(File.join(DEMO, "app", "manifest.json")))
    assert_equal "tarnwick", manifest["name"]
    assert_equal DemoSupport::VERSION, manifest["version"]
    assert_equal packaged_files, manifest["files"]
    assert_match(/\A\d+\.\d+\.\d+\n\z/, File.read(File.join(DEMO, "app", "VERSION")))
  end

  def test_tools_are_executable_ruby_scripts
    ["bin/tarnwick", "app/rails/bin/tarnwick"].each do |rel|
      path = File.join(DEMO, rel)
      assert File.executable?(path), rel
      assert_equal "#!/usr/bin/env ruby\n", File.open(path, &:gets), rel
    end
  end

  # The desktop holds the other copy; on this side there must be one place to change.
  def test_the_instance_prefix_is_written_down_once
    holders = packaged_files.select { |rel| File.binread(File.join(DEMO, rel)).include?(DemoSupport::INSTANCE_PREFIX) }
    assert_equal ["app/rails/lib/tarnwick/instance_proof.rb"], holders
    assert_equal 18, DemoSupport::INSTANCE_PREFIX.bytesize
  end
end
